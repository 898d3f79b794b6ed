// Backups and restores of the mounted server, as the service offers them to
// the page and to the dashboard: the backup engine built with the service's
// backups directory and progress events, the request built from the server
// record and its built-in recipe (paths, exclusions, the console quiesce),
// the two adapters the engine talks to a running server through (a sender
// writing to the server's standard input and a watcher over the console
// lines that arrive), one operation at a time, and the console notes.
//
//   BackupFlow backups(host);           // host: the service
//   backups.CreateBackup();             // checks, then runs in the background
//   backups.RestoreBackup(ctx, file);   // blocks until restored or rolled back
//   backups.ListBackups();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "console/ring.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "recipespec/recipespec.h"
#include "serverstate/serverstate.h"
#include "supervisor/supervisor.h"

namespace hv::ui {

// "a backup or restore is already in progress"
extern const Error kErrBackupInProgress;
// "the server is stopping. Wait for it to finish, then back up"
extern const Error kErrServerStopping;
// "an install is in progress. Wait for it to finish, then back up or restore"
extern const Error kErrInstallInProgress;
// The quiesce sender's errors: "no server process attached", "server process
// not running", and, when the process was adopted and has no standard input,
// "console commands are unavailable for this run (the agent reconnected to an
// already-running server); restart or stop the server to back up".
extern const Error kErrNoProcessAttached;
extern const Error kErrServerProcessNotRunning;
extern const Error kErrQuiesceConsoleUnavailable;
// The watcher without a console: "no console attached".
extern const Error kErrNoConsoleAttached;

// The mounted server as the service holds it, copied under its lock.
struct MountedServer {
  serverstate::Record record;
  supervisor::State state = supervisor::State::kStopped;
};

// Whether the service can reach a process to send a command to.
enum class ProcessAttachment {
  kNoLauncher,  // nothing launched or adopted for this mount
  kNoProcess,   // a launcher, but no live process
  kAttached,
};

// Receives console lines while it lives (see BackupHost::WatchConsole).
class ConsoleSubscription {
 public:
  virtual ~ConsoleSubscription() = default;
};

// How the service keeps archives: the retention tiers (none: the engine's
// count) and the free disk space a backup must leave.
struct BackupPolicy {
  std::optional<backup::RetentionTiers> tiers;
  uint64_t min_free_bytes = 0;
};

// What the flow needs from the service. Every method may be called from any
// thread (the caller's, the backup task's, the engine's hard timer).
class BackupHost {
 public:
  virtual ~BackupHost() = default;

  // The mounted record and state word; none when nothing is mounted.
  virtual std::optional<MountedServer> Mounted() = 0;
  // The supervisor's answer: a live process or a pending restart.
  virtual bool IsServerRunning() = 0;
  virtual ProcessAttachment Attachment() = 0;
  // Writes `command` and a line feed to the current process's standard
  // input. The supervisor's kErrStdinUnavailable comes back as is.
  virtual Error WriteStdin(std::string_view command) = 0;
  // Hands every console line that enters the mounted console ring from now
  // on to `on_line`, until the subscription is destroyed; none when there is
  // no ring. `on_line` runs under the ring's lock: it must be short and
  // never write into a ring.
  virtual std::unique_ptr<ConsoleSubscription> WatchConsole(
      std::function<void(const console::ConsoleLine&)> on_line) = 0;
  // Pushes a line of the agent's own into the console ring.
  virtual void PushConsole(console::Kind kind, std::string_view text) = 0;
  // An event to every open page.
  virtual void Emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // The service's one operation slot, shared by install, backup and restore:
  // takes it for `what` ("backup" or "restore"), or answers false while
  // another operation holds it. EndOperation gives back what was taken.
  virtual bool TryBeginOperation(std::string_view what) = 0;
  virtual void EndOperation() = 0;
  // The backups_dir setting, read at every operation.
  virtual std::filesystem::path BackupsDir() = 0;
  // The retention and free-space settings, read at every operation.
  virtual BackupPolicy Policy() { return {}; }
};

// One entry of ListBackups (JSON keys file, createdAtMs, bytes, totalBytes,
// fileCount, consistency, sha256, in that order).
struct BackupInfo {
  std::string file;
  int64_t created_at_ms = 0;
  int64_t bytes = 0;
  int64_t total_bytes = 0;
  int64_t file_count = 0;
  std::string consistency;
  std::string sha256;
  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};
nlohmann::ordered_json ToJson(const BackupInfo& info);
BackupInfo BackupInfoFromEngine(const backup::Info& info);

// "512 B", "1.5 KB", "1.0 MB", "2.0 GB".
std::string HumanBytes(int64_t n);

// The engine's quiesce for a recipe's backup section: none without a
// section, without a quiesce or with type "none" (or empty); the console
// ladder for type "console". Errors: "backup quiesce type %q is not
// supported by this agent yet", "recipe flushed_signal is not a valid regex: %w".
Result<std::optional<backup::Quiesce>> CompileQuiesce(const std::optional<recipespec::Backup>& section);

// The engine's command sender over the host's standard-input writer: each
// command is echoed into the console as "> " + command, then written.
class StdinCommandSurface : public backup::CommandSender {
 public:
  explicit StdinCommandSurface(BackupHost& host) : host_(host) {}
  Error SendCommand(const std::string& command) override;

 private:
  BackupHost& host_;
};

// The engine's console watcher: matches only lines that entered the ring
// after it was made, decided by their arrival (a full ring that drops its
// oldest line for each new one still delivers every new line).
class RingWatcher : public backup::ConsoleWatcher {
 public:
  // Lines kept while no WaitFor runs; the oldest go first beyond this.
  static constexpr std::size_t kKeptLines = 10000;

  // Subscribes at once: the baseline is the moment of construction.
  explicit RingWatcher(BackupHost& host);
  ~RingWatcher() override;
  RingWatcher(const RingWatcher&) = delete;
  RingWatcher& operator=(const RingWatcher&) = delete;

  Error WaitFor(const Context& ctx, const RE2& pattern) override;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::string> lines;  // arrived since the baseline, not yet looked at
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<ConsoleSubscription> subscription_;
};

struct BackupFlowOptions {
  std::optional<log::Logger> logger;  // default: the process-wide logger
  std::string agent_version;
  // The built-in recipe of a game id (default catalog::LoadEmbeddedRecipe).
  std::function<Result<recipespec::Recipe>(std::string_view game_id)> load_recipe;
  // Adjusts the engine built for each operation (tests: clock, timers).
  std::function<void(backup::Engine&)> configure_engine;
};

class BackupFlow {
 public:
  explicit BackupFlow(BackupHost& host, BackupFlowOptions options = {});
  // Cancels a running backup task (its flush wait ends, saves resume) and
  // waits for it.
  ~BackupFlow();
  BackupFlow(const BackupFlow&) = delete;
  BackupFlow& operator=(const BackupFlow&) = delete;

  // Checks at once, then backs up in the background; the outcome arrives as
  // console notes and "backup:progress" events.
  Error CreateBackup();
  // A backup of the schedule, on the caller's thread: like CreateBackup, but
  // a world that has not changed since the newest archive is not backed up
  // again (the error holds backup::kErrUnchanged; the console says so).
  // Other errors come back after the console and the page were told.
  Error ScheduledBackup(const Context& ctx);
  // Restores `file` (a bare name as ListBackups gives it) into the stopped
  // server's directory; blocks until done or rolled back.
  Error RestoreBackup(const Context& ctx, std::string_view file);
  // The mounted server's archives, newest first; empty with nothing mounted.
  Result<std::vector<BackupInfo>> ListBackups();

 private:
  struct Task;

  backup::Engine MakeEngine() const;
  backup::Request BuildRequest(const MountedServer& mounted, bool running,
                               const std::optional<recipespec::Recipe>& recipe) const;
  // The checks and the task of a backup; holds the slot on success.
  Result<std::shared_ptr<Task>> PrepareBackup();
  // Takes the slot; refused: kErrBackupInProgress while one of ours runs,
  // else kErrInstallInProgress (the only other holder).
  Error BeginOperation(std::string_view what);
  void EndOperation();
  Error RunBackup(const Context& ctx, std::shared_ptr<Task> task);
  void EmitProgress(const backup::Progress& p) const;

  BackupHost& host_;
  BackupFlowOptions options_;
  log::Logger logger_;
  std::atomic<bool> active_{false};  // a backup or restore of ours holds the slot
  std::mutex mu_;                    // guards thread_
  std::jthread thread_;              // the last backup task
};

}  // namespace hv::ui
