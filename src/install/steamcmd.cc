#include "install/steamcmd.h"

#include <system_error>
#include <utility>

#include "core/file.h"
#include "core/format.h"
#include "install/download.h"
#include "install/fsstage.h"
#include "install/publisher.h"

namespace hv::install {

namespace fs = std::filesystem;

const HostList& SteamHosts() {
  static const HostList hosts{kSteamCDNHost, kSteamMediaHost};
  return hosts;
}

SteamCMDClient SteamCMDClient::Default(std::string cache_dir) {
  SteamCMDClient c;
  c.CacheDir = std::move(cache_dir);
  c.HTTP = std::make_shared<net::Client>(net::ClientOptions{.timeout = kSteamTimeout});
  c.BootstrapURL = kSteamBootstrapURL;
  c.Runner = std::make_shared<ExecSteamRunner>();
  return c;
}

const net::Client& SteamCMDClient::Http() const {
  if (HTTP) return *HTTP;
  static const net::Client fallback(net::ClientOptions{.timeout = kSteamTimeout});
  return fallback;
}

fs::path SteamCMDClient::SteamCMDDir() const { return fs::path(CacheDir) / "steamcmd"; }
fs::path SteamCMDClient::SteamCMDExe() const { return SteamCMDDir() / kSteamCMDProgram; }

Error SteamCMDClient::CheckSteamHost(std::string_view url) const {
  return checkClientHost(url, AllowedHosts, SteamHosts(), HostCheck::kSteam);
}

namespace {

bool IsFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The lock of the SteamCMD directory `dir`: a file beside it, so that
// replacing the directory leaves the lock alone.
fs::path LockPathFor(const fs::path& dir) { return withSuffix(dir, ".lock"); }

}  // namespace

Result<fs::path> SteamCMDClient::DownloadBootstrap(const Context& ctx, const fs::path& base) const {
  const std::string url = BootstrapURL.empty() ? std::string(kSteamBootstrapURL) : BootstrapURL;
  HV_TRY(CheckSteamHost(url));
  // The bootstrap has no published digest: only https vouches for it.
  HV_TRY(CheckSecureURL(url, "steamcmd bootstrap"));
  const fs::path archive = withSuffix(base, kSteamBootstrapSuffix);
  const HostList& allow = AllowedHosts.empty() ? SteamHosts() : AllowedHosts;
  const net::Client http =
      WithRedirectRule(Http(), StayOnHosts(allow, HostCheck::kSteam, true, "steamcmd bootstrap"));
  auto r = verifiedDownload(ctx, http, url, archive, steamBootstrapDownload());
  if (!r.ok()) return r.error();
  return archive;
}

Result<fs::path> SteamCMDClient::EnsureSteamCMD(const Context& ctx) const {
  if (CacheDir.empty()) return Error("install: ensure_steamcmd: no cache dir configured");
  const fs::path exe = SteamCMDExe();
  if (IsFile(exe)) return exe;

  const fs::path dir = SteamCMDDir();
  if (Error e = make_dirs(CacheDir)) return wrap(e, "install: ensure_steamcmd: create cache dir: ");
  auto lock = FileLock::Acquire(ctx, LockPathFor(dir));
  if (!lock.ok()) return wrap(lock.error(), "install: ensure_steamcmd: ");
  // Another install may have provided it while this one waited.
  if (IsFile(exe)) return exe;

  if (Error e = make_dirs(dir)) return wrap(e, "install: ensure_steamcmd: create cache dir: ");
  HV_ASSIGN_OR_RETURN(fs::path archive, DownloadBootstrap(ctx, dir / ".bootstrap"));
  // The staged replacement deletes the archive whatever its outcome.
  HV_TRY(stagedReplace(steamcmdStage(archive, dir, kSteamCMDProgram, kSteamBootstrapFormat)));
  return exe;
}

std::vector<std::string> BuildAppUpdateArgs(const std::string& abs_install_dir,
                                            const AppUpdateOptions& options) {
  std::vector<std::string> args{"+force_install_dir", abs_install_dir, "+login",
                                "anonymous",          "+app_update",   std::to_string(options.AppID)};
  if (!options.Branch.empty()) {
    args.push_back("-beta");
    args.push_back(options.Branch);
  }
  if (options.Validate) args.push_back("validate");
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
  explicit AttemptScan(int64_t app_id) : success_("Success! App '" + std::to_string(app_id) + "'") {}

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
  void Finish() { Line(); }

  bool incomplete() const { return incomplete_; }
  bool success() const { return success_seen_; }
  const std::string& error_line() const { return error_line_; }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;

  void Line() {
    if (line_.empty()) return;
    if (OutputSignalsIncomplete(line_)) incomplete_ = true;
    if (line_.find(success_) != std::string::npos) success_seen_ = true;
    if (size_t at = line_.find("ERROR!"); at != std::string::npos) {
      error_line_ = line_.substr(at);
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
  if (options.AppID <= 0) return errorf("install: steam_app_update: invalid app id {}", options.AppID);
  if (options.InstallDir.empty()) return Error("install: steam_app_update: empty install dir");
  std::error_code ec;
  const fs::path dir = fs::absolute(options.InstallDir, ec);
  if (ec) return Error("install: steam_app_update: resolve install dir: " + ec.message());
  if (Error e = make_dirs(dir)) return wrap(e, "install: steam_app_update: create install dir: ");
  const std::vector<std::string> args = BuildAppUpdateArgs(dir.string(), options);

  // SteamCMD updates itself inside its directory: one run at a time there.
  auto lock = FileLock::Acquire(ctx, LockPathFor(steamcmd.parent_path()));
  if (!lock.ok()) return wrapf(lock.error(), "install: steam_app_update app {}: ", options.AppID);

  std::shared_ptr<const SteamRunner> runner = Runner;
  if (!runner) runner = std::make_shared<ExecSteamRunner>();
  Error last;
  for (int attempt = 1; attempt <= kAppUpdateAttempts; ++attempt) {
    AttemptScan scan(options.AppID);
    const OutputWriter sink = [&](std::string_view data) {
      scan.Feed(data);
      if (Output) Output(data);
    };
    RunOutcome run = runner->Run(ctx, steamcmd, args, sink);
    scan.Finish();
    if (run.error) return wrapf(run.error, "install: steam_app_update app {}: ", options.AppID);
    const bool incomplete = scan.incomplete();
    if (run.exit_code == 0 && !incomplete) {
      if (scan.success()) return {};
      // SteamCMD exits 0 after many failures; only its success line counts.
      std::string why = scan.error_line().empty() ? "" : " (" + scan.error_line() + ")";
      return errorf("install: steam_app_update app {}: steamcmd exit code 0 without \"Success! App '{}'\"{}",
                    options.AppID, options.AppID, why);
    }
    if (run.exit_code != 0 && !Retryable(run.exit_code) && !incomplete) {
      return errorf("install: steam_app_update app {}: steamcmd exit code {} (terminal)", options.AppID,
                    run.exit_code);
    }
    last = errorf("install: steam_app_update app {}: attempt {}/{} exit code {}, incomplete={}",
                  options.AppID, attempt, kAppUpdateAttempts, run.exit_code, incomplete);
  }
  return Error::with_cause(
      last.message() + ": gave up after " + std::to_string(kAppUpdateAttempts) + " attempts", last);
}

}  // namespace hv::install
