/*
 * Provides the SteamCMD program and runs it to install or update an app. EnsureSteamCMD returns
 * the program from the cache directory, downloading and unpacking the bootstrap first when it is
 * absent. AppUpdate takes a program path, builds the arguments and runs it up to a fixed number of
 * attempts, while AttemptScan reads the output as it arrives. The exit code and that output
 * together decide between success, another attempt and a final error. Both methods lock a file
 * beside the SteamCMD directory, so replacing the program and running it do not overlap.
 */
#include "install/steamcmd.h"

#include <system_error>
#include <utility>

#include "core/configured.h"
#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "install/download.h"
#include "install/fsstage.h"
#include "install/publisher.h"
#include "platform/file_lock.h"
#include "platform/process_tree.h"

namespace hv::install {

namespace fs = std::filesystem;

const HostList& SteamHosts() {
  static const HostList kHosts{kSteamCDNHost, kSteamMediaHost};
  return kHosts;
}

SteamCMDClient SteamCMDClient::Default(std::string cache_dir) {
  SteamCMDClient c;
  c.cache_dir = std::move(cache_dir);
  c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = kSteamTimeout});
  c.bootstrap_url = kSteamBootstrapURL;
  c.runner = std::make_shared<ExecSteamRunner>();
  return c;
}

// The fallback client is built once, on first use, and shared by every SteamCMDClient that has
// none of its own.
const net::Client& SteamCMDClient::Http() const {
  if (http) return *http;
  static const net::Client kFallback(net::ClientOptions{.timeout = kSteamTimeout});
  return kFallback;
}

RunOutcome ExecSteamRunner::Run(const Context& ctx, const fs::path& program,
                                const std::vector<std::string>& args, const OutputWriter& output) const {
  platform::TreeOutcome r = platform::RunProcessTree(ctx, program, args, output);
  return {r.exit_code, std::move(r.error)};
}

fs::path SteamCMDClient::SteamCMDDir() const { return fs::path(cache_dir) / "steamcmd"; }
fs::path SteamCMDClient::SteamCMDExe() const { return SteamCMDDir() / kSteamCMDProgram; }

Error SteamCMDClient::CheckSteamHost(std::string_view url) const {
  return CheckClientHost(url, allowed_hosts, SteamHosts(), HostCheck::kSteam);
}

namespace {

// The lock of the SteamCMD directory `dir`: a file beside it, so that
// replacing the directory leaves the lock alone.
fs::path LockPathFor(const fs::path& dir) { return WithSuffix(dir, ".lock"); }

}  // namespace

Result<fs::path> SteamCMDClient::DownloadBootstrap(const Context& ctx, const fs::path& base) const {
  const std::string url = bootstrap_url.empty() ? std::string(kSteamBootstrapURL) : bootstrap_url;
  // The redirect rule below sees redirects, not the first request, so the starting URL needs its
  // own host and https checks.
  HV_TRY(CheckSteamHost(url));
  // The bootstrap has no published digest: only https vouches for it.
  HV_TRY(CheckSecureURL(url, "steamcmd bootstrap"));
  const fs::path archive = WithSuffix(base, kSteamBootstrapSuffix);
  // The redirect rule takes a plain list, so the meaning of an empty allowlist, the built-in Steam
  // hosts, is settled here.
  const HostList& allow = allowed_hosts.empty() ? SteamHosts() : allowed_hosts;
  const net::Client client =
      WithRedirectRule(Http(), StayOnHosts(allow, HostCheck::kSteam, true, "steamcmd bootstrap"));
  auto r = VerifiedDownload(ctx, client, url, archive, SteamBootstrapDownload());
  if (!r.ok()) return r.error();
  return archive;
}

Result<fs::path> SteamCMDClient::EnsureSteamCMD(const Context& ctx) const {
  if (cache_dir.empty()) return Error("install: ensure_steamcmd: no cache dir configured");
  const fs::path exe = SteamCMDExe();
  // An installed program is returned without taking the lock or sending a request.
  if (IsFile(exe)) return exe;

  const fs::path dir = SteamCMDDir();
  // The cache directory must exist before the lock is taken, because the lock file lies in it,
  // next to "steamcmd".
  if (Error e = MakeDirs(cache_dir)) return Wrap(e, "install: ensure_steamcmd: create cache dir: ");
  auto lock = platform::FileLock::Acquire(ctx, LockPathFor(dir));
  if (!lock.ok()) return Wrap(lock.error(), "install: ensure_steamcmd: ");
  // Another install may have provided it while this one waited.
  if (IsFile(exe)) return exe;

  // The archive is downloaded into this directory, so it has to exist first.
  if (Error e = MakeDirs(dir)) return Wrap(e, "install: ensure_steamcmd: create cache dir: ");
  HV_ASSIGN_OR_RETURN(fs::path archive, DownloadBootstrap(ctx, dir / ".bootstrap"));
  // The staged replacement deletes the archive whatever its outcome.
  HV_TRY(StagedReplace(SteamcmdStage(archive, dir, kSteamCMDProgram, kSteamBootstrapFormat)));
  return exe;
}

// "-beta" with its branch and "validate" belong to "+app_update", so they follow the app id and
// come before "+quit". App 100 with branch "test" and validate gives: +force_install_dir <dir>
// +login anonymous +app_update 100 -beta test validate +quit. The install directory is set ahead
// of the login, as SteamCMD expects.
std::vector<std::string> BuildAppUpdateArgs(const std::string& abs_install_dir,
                                            const AppUpdateOptions& options) {
  std::vector<std::string> args{"+force_install_dir", abs_install_dir, "+login",
                                "anonymous",          "+app_update",   std::to_string(options.app_id)};
  if (!options.branch.empty()) {
    args.push_back("-beta");
    args.push_back(options.branch);
  }
  if (options.validate) args.push_back("validate");
  args.push_back("+quit");
  return args;
}

namespace {

constexpr std::string_view kIncompleteSignals[] = {"Update incomplete", "Update canceled",
                                                   "Operation timed out"};

// What one attempt printed that matters: read line by line as it comes, so
// that a long run holds no more than one line.
class AttemptScan {
 public:
  // The closing quote is part of the text searched for, so app 74 is not taken as done by a line
  // about app '740'.
  explicit AttemptScan(int64_t app_id) : success_("Success! App '" + std::to_string(app_id) + "'") {}

  // The data may be cut anywhere; an unfinished line stays in line_ until a later call completes
  // it.
  void Feed(std::string_view data) {
    for (char c : data) {
      if (c == '\n') {
        Line();
        continue;
      }
      // A line without end is looked at in pieces; a signal split across
      // the cut is the price of bounded memory.
      if (line_.size() >= kMaxLine) Line();
      line_ += c;
    }
  }
  // Looks at a last line that came without a newline. Without this call a success message there
  // would be missed.
  void Finish() { Line(); }

  bool incomplete() const { return incomplete_; }
  bool success() const { return success_seen_; }
  const std::string& error_line() const { return error_line_; }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;

  // The two flags stay set once seen, while error_line_ is overwritten, so the last error printed
  // is the one reported.
  void Line() {
    if (line_.empty()) return;
    if (OutputSignalsIncomplete(line_)) incomplete_ = true;
    if (line_.find(success_) != std::string::npos) success_seen_ = true;
    if (size_t at = line_.find("ERROR!"); at != std::string::npos) {
      error_line_ = line_.substr(at);
      // Lines are split at '\n' alone, so a '\r' may be left at the end: "x ERROR! Failed \r" is
      // kept as "ERROR! Failed".
      while (!error_line_.empty() && (error_line_.back() == '\r' || error_line_.back() == ' '))
        error_line_.pop_back();
    }
    line_.clear();
  }

  std::string success_;
  std::string line_;
  bool incomplete_ = false;
  bool success_seen_ = false;
  std::string error_line_;
};

// Exit codes 7 and 8 are tried again. Other nonzero codes end the update unless the output signals
// an incomplete run.
bool Retryable(int code) { return code == 7 || code == 8; }

}  // namespace

bool OutputSignalsIncomplete(std::string_view output) {
  for (std::string_view s : kIncompleteSignals) {
    if (output.find(s) != std::string_view::npos) return true;
  }
  return false;
}

Error SteamCMDClient::AppUpdate(const Context& ctx, const fs::path& steamcmd,
                                const AppUpdateOptions& options) const {
  if (options.app_id <= 0) return Errorf("install: steam_app_update: invalid app id {}", options.app_id);
  if (options.install_dir.empty()) return Error("install: steam_app_update: empty install dir");
  std::error_code ec;
  // Made absolute so that the argument does not depend on the directory SteamCMD runs in.
  const fs::path dir = fs::absolute(options.install_dir, ec);
  if (ec) return Error("install: steam_app_update: resolve install dir: " + ec.message());
  if (Error e = MakeDirs(dir)) return Wrap(e, "install: steam_app_update: create install dir: ");
  const std::vector<std::string> args = BuildAppUpdateArgs(dir.string(), options);

  // SteamCMD updates itself inside its directory: one run at a time there.
  auto lock = platform::FileLock::Acquire(ctx, LockPathFor(steamcmd.parent_path()));
  if (!lock.ok()) return Wrapf(lock.error(), "install: steam_app_update app {}: ", options.app_id);

  auto runner = ConfiguredOr(this->runner, [] { return std::make_shared<ExecSteamRunner>(); });
  Error last;
  for (int attempt = 1; attempt <= kAppUpdateAttempts; ++attempt) {
    // A new scan for each attempt keeps an "Update incomplete" from an earlier run from spoiling a
    // later good one.
    AttemptScan scan(options.app_id);
    // The sink refers to this attempt's scan, so a runner must not call it after Run has returned.
    const OutputWriter sink = [&](std::string_view data) {
      scan.Feed(data);
      if (output) output(data);
    };
    RunOutcome run = runner->Run(ctx, steamcmd, args, sink);
    // Must come before the flags are read, since the last line may still be waiting in the scan.
    scan.Finish();
    // An error from the runner itself, as opposed to an exit code, ends the update without another
    // attempt.
    if (run.error) return Wrapf(run.error, "install: steam_app_update app {}: ", options.app_id);
    const bool incomplete = scan.incomplete();
    // Exit code 0 with "Update incomplete" in the output skips this block and is tried again, even
    // if the success line was also seen.
    if (run.exit_code == 0 && !incomplete) {
      if (scan.success()) return {};
      // SteamCMD exits 0 after many failures; only its success line counts.
      std::string why = scan.error_line().empty() ? "" : " (" + scan.error_line() + ")";
      return Errorf("install: steam_app_update app {}: steamcmd exit code 0 without \"Success! App '{}'\"{}",
                    options.app_id, options.app_id, why);
    }
    // Code 5 with no incomplete signal ends here. Code 5 with "Operation timed out", or code 7
    // with any output, goes on to the next attempt.
    if (run.exit_code != 0 && !Retryable(run.exit_code) && !incomplete) {
      return Errorf("install: steam_app_update app {}: steamcmd exit code {} (terminal)", options.app_id,
                    run.exit_code);
    }
    last = Errorf("install: steam_app_update app {}: attempt {}/{} exit code {}, incomplete={}",
                  options.app_id, attempt, kAppUpdateAttempts, run.exit_code, incomplete);
  }
  // Reached when every attempt ended in a way worth repeating. The message carries the last
  // attempt's details, and that error is kept as the cause.
  return Error::WithCause(
      last.message() + ": gave up after " + std::to_string(kAppUpdateAttempts) + " attempts", last);
}

}  // namespace hv::install
