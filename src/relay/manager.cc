/*
 * Turns a grant into a configuration file and keeps one client process running from it. Apply
 * renders the text, then under the manager's mutex finds the client program, replaces the file,
 * stops the old Instance and builds a new one; an error before that stop leaves the old Instance
 * running. An Instance's thread then loops by itself: check, start, wait, back off. That thread
 * takes only its own mutex and not the manager's, which is what lets StopLocked join it while the
 * manager's is held.
 */
#include "relay/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include "core/file.h"
#include "install/fsstage.h"
#include "platform/kill_on_close.h"
#include "platform/process.h"

namespace hv::relay {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr fs::perms kConfigDirMode = static_cast<fs::perms>(0700);
constexpr fs::perms kConfigFileMode = static_cast<fs::perms>(0600);

// The client's whole environment: nothing of the agent's (its crash-report
// DSN, its tokens) reaches a program that renders its configuration as a
// template.
std::vector<std::string> ClientEnvironment() {
#if defined(_WIN32)
  std::vector<std::string> env;
  for (const char* name : {"SystemRoot", "SystemDrive", "windir"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
#else
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
#endif
}

// Fills only the hooks left empty, so a test can replace one and keep the rest, and the loop can
// call each without a null check.
LoopHooks WithDefaults(LoopHooks h) {
  if (!h.now) h.now = [] { return Clock::now(); };
  if (!h.random) {
    h.random = [] {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    };
  }
  if (!h.sleep) {
    h.sleep = [](std::stop_token stop, nanoseconds d) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Nothing notifies this local variable: the false predicate sends spurious wake-ups back to
      // waiting, and only the timeout or the stop token ends it.
      cv.wait_for(lock, stop, d, [] { return false; });
      return !stop.stop_requested();
    };
  }
  return h;
}

}  // namespace

nanoseconds Jitter(nanoseconds d, double r) {
  // With r = 0.25 the factor is 0.875, so a 4 s delay becomes 3.5 s.
  const double factor = 1.0 + (r - 0.5) * 0.5;
  return nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor));
}

size_t LogWriter::Write(std::string_view bytes) {
  // Writes may split a line anywhere: "first\r\nsec" logs "first" and keeps "sec", and a following
  // "ond\n" logs "second".
  buf_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The view points into buf_, so the buffer must stay unchanged until the loop is done; the
    // consumed part is erased once, afterwards.
    std::string_view line(buf_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) log_.Info(line);
  }
  buf_.erase(0, start);
  return bytes.size();
}

// One supervision loop of one configuration, on a thread of its own. The
// client is started from that thread: on Linux its parent-death signal
// follows the thread that forked it, and this thread outlives the client.
class Manager::Instance {
 public:
  Instance(fs::path client, fs::path config, log::Logger log, LoopHooks hooks, std::function<Error()> verify)
      : client_(std::move(client)),
        config_(std::move(config)),
        log_(std::move(log)),
        hooks_(WithDefaults(std::move(hooks))),
        verify_(std::move(verify)),
        thread_([this](std::stop_token stop) {
          // An exception leaving a thread's function would end the whole agent through
          // std::terminate. Here it ends only this Instance's restarts, until a later Apply builds
          // a new one.
          try {
            Loop(stop);
          } catch (const std::exception& e) {
            log_.Error("frpc supervision ended by a fault", {{"err", e.what()}});
          }
        }) {}

  // Ends the loop: the client is killed and reaped before this returns.
  ~Instance() {
    // The request must precede the join, or the loop would go on restarting. verify_ takes no stop
    // token, so a check under way finishes first.
    thread_.request_stop();
    thread_.join();
  }

  int64_t Pid() const {
    std::lock_guard lock(mu_);
    return alive_ ? pid_ : 0;
  }

 private:
  void Loop(std::stop_token stop) {
    size_t attempt = 0;
    while (!stop.stop_requested()) {
      const Clock::time_point started = hooks_.now();
      Error err = RunOnce(stop);
      // An end caused by the stop is no failure: no warning, no backoff.
      if (stop.stop_requested()) return;
      // The reset comes before the delay is chosen, so an exit after 30 s or more waits about 1 s
      // and is logged as attempt 1. The span includes verify_ and the start.
      if (hooks_.now() - started >= kStableRun) attempt = 0;
      const nanoseconds backoff =
          Jitter(kRestartLadder[std::min(attempt, kRestartLadder.size() - 1)], hooks_.random());
      log_.Warn("frpc exited; restarting",
                {{"err", err ? err.message() : std::string("<nil>")},
                 {"attempt", attempt + 1},
                 {"backoff", std::chrono::round<std::chrono::milliseconds>(backoff)}});
      ++attempt;
      if (!hooks_.sleep(stop, backoff)) return;
    }
  }

  // Blocks for one whole run. A failed check, a failed start and an exit all come back as the
  // returned error, empty for a clean exit, and the loop treats them alike.
  Error RunOnce(std::stop_token stop) {
    // Never run a client whose provenance is unknown.
    if (verify_) {
      if (Error e = verify_()) return Wrap(e, "start frpc: ");
    }
    LogWriter writer(log_);  // outlives the child and its output reader
    platform::LaunchOptions lo;
    lo.exe = client_.string();
    lo.args = {"-c", config_.string()};
    lo.dir = config_.parent_path().string();
    lo.env = ClientEnvironment();
    lo.clear_env = true;
    lo.kill_with_agent = true;
    lo.output = [&writer](std::string_view lines) { writer.Write(lines); };
    auto child = platform::Child::Start(lo);
    if (!child.ok()) return Wrap(child.error(), "start frpc: ");

    // Stays in scope until the run is over: on Windows, closing the last handle of a kill-on-close
    // job ends the processes in it.
    auto job = platform::AssignKillOnCloseJob((*child)->Pid());
    if (!job.ok()) {
      log_.Warn("frpc job-object assignment failed; relying on context kill only", {{"err", job.error()}});
    }
    {
      std::lock_guard lock(mu_);
      alive_ = true;
      pid_ = (*child)->Pid();
    }
    Error end;
    // False means the stop came first. The second wait has a token that can't be stopped, so the
    // killed client is reaped before the thread ends.
    if (!(*child)->Wait(stop, &end)) {
      (void)(*child)->Kill();
      (*child)->Wait(std::stop_token(), &end);
    }
    {
      std::lock_guard lock(mu_);
      alive_ = false;
      pid_ = 0;
    }
    return end;
  }

  const fs::path client_;
  const fs::path config_;
  const log::Logger log_;
  const LoopHooks hooks_;
  const std::function<Error()> verify_;
  mutable std::mutex mu_;
  bool alive_ = false;
  int64_t pid_ = 0;
  std::jthread thread_;  // last: started once everything above exists
};

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

Manager::~Manager() { Close(); }

Error Manager::Apply(const Context& ctx, const Grant& grant) {
  HV_ASSIGN_OR_RETURN(std::string text, GenerateConfig(grant));
  // The configuration is written under the lock, so two grants applied at
  // once cannot leave the surviving client running the other one's file.
  std::lock_guard lock(mu_);
  if (closed_) return Error("relay: manager is closed");
  HV_ASSIGN_OR_RETURN(fs::path client, EnsureBinaryLocked(ctx));
  HV_TRY(WriteConfigLocked(text));
  // Needed before the assignment below, which would start the new Instance before destroying the
  // old one, leaving two clients side by side.
  StopLocked();
  std::function<Error()> verify;
  // A client given by binary_path runs unchecked, as RunOnce skips an empty verify. Otherwise the
  // lambda holds copies, so the loop's thread reads nothing of the manager.
  if (options_.binary_path.empty()) {
    verify = [tools = options_.tools_dir, release = options_.release] {
      return internal::VerifyOrRestoreClient(tools, release);
    };
  }
  cur_ = std::make_unique<Instance>(client, ConfigPath(),
                                    options_.logger.With({{"component", "frpc"}, {"slug", grant.slug}}),
                                    options_.hooks, std::move(verify));
  options_.logger.Info("frpc sidecar (re)started",
                       {{"slug", grant.slug},
                        {"pop", grant.server_addr.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", grant.server_addr, grant.server_port)
                                    : fmt::format("{}:{}", grant.server_addr, grant.server_port)},
                        {"proxies", grant.ports.size()}});
  return {};
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  StopLocked();
  // Without a config_dir, ConfigPath is a bare file name and would name a file in the working
  // directory.
  if (!options_.config_dir.empty()) install::RemoveQuietly(ConfigPath());
}

Result<fs::path> Manager::EnsureBinary(const Context& ctx) {
  std::lock_guard lock(mu_);
  return EnsureBinaryLocked(ctx);
}

int64_t Manager::ClientPid() const {
  std::lock_guard lock(mu_);
  return cur_ ? cur_->Pid() : 0;
}

Result<fs::path> Manager::EnsureBinaryLocked(const Context& ctx) {
  if (!bin_.empty()) return bin_;
  if (!options_.binary_path.empty()) {
    bin_ = options_.binary_path;
    return bin_;
  }
  if (options_.tools_dir.empty()) return Error("relay: Manager needs BinaryPath or ToolsDir");
  // Not cached: each Apply checks the client against its record again and
  // repairs it from the verified archive (or a new download) when needed.
  return EnsureFrpc(ctx, options_.tools_dir, options_.release, options_.transport);
}

Error Manager::WriteConfigLocked(std::string_view text) {
  const fs::path& dir = options_.config_dir;
  if (Error e = MakeDirs(dir, kConfigDirMode)) return Wrap(e, "relay: create config dir: ");
  std::error_code ec;
  fs::permissions(dir, kConfigDirMode, fs::perm_options::replace, ec);
  if (ec) return Wrap(Error("chmod " + dir.string() + ": " + ec.message()), "relay: create config dir: ");

  const fs::path target = ConfigPath();
  auto partial = install::CreatePartial(target);
  if (!partial.ok()) return Wrap(partial.error(), "relay: write config: ");
  const fs::path tmp = partial->path();
  auto fail = [&](Error e) {
    if (partial->IsOpen()) (void)partial->Close();
    install::RemoveQuietly(tmp);
    return e;
  };
  // The file holds the tunnel token: owner only, before a byte is written.
  fs::permissions(tmp, kConfigFileMode, fs::perm_options::replace, ec);
  if (ec) return fail(Wrap(Error("chmod " + tmp.string() + ": " + ec.message()), "relay: write config: "));
  if (Error e = partial->Write(text)) return fail(Wrap(e, "relay: write config: "));
  // A late write error can show only at close, so it is checked before the rename makes the file
  // current.
  if (Error e = partial->Close()) return fail(Wrap(e, "relay: write config: "));
  fs::rename(tmp, target, ec);
  if (ec) {
    return fail(Wrap(Error("rename " + tmp.string() + " " + target.string() + ": " + ec.message()),
                     "relay: finalize config: "));
  }
  return {};
}

// Blocks until the loop's thread has joined; does nothing when no Instance exists.
void Manager::StopLocked() { cur_.reset(); }

}  // namespace hv::relay
