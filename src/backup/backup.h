// Backups of a game server's world into one zip archive that carries its own
// manifest, and verified restores of such archives.
//
// A backup selects files by glob patterns (the pattern "world" follows the
// server's level-name), pauses world saving through the console while it
// copies ("quiesce") or waits for the files to settle, and writes the zip
// (libarchive) while hashing every file and the archive itself. The archive
// is written under a temporary name, synced and renamed only after its
// sidecar manifest is in place, so a crash leaves either no new archive or a
// complete one. A restore checks the archive against its sidecar and every
// member against the manifest before anything of the live server is moved,
// keeps the previous files in an undo directory, and swaps them back on any
// failure; an interrupted restore is rolled back, without deleting anything,
// before the server can run again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"

namespace hv::backup {

using SystemTime = std::chrono::system_clock::time_point;

// "the server is running. Stop it first, then restore: restoring a live world
// would corrupt it"
extern const Error kErrServerRunning;
// Held by the error of a backup that was skipped because every selected
// file has the size and SHA-256 the newest archive's manifest records:
// "backup: nothing changed since <archive>".
extern const Error kErrUnchanged;
// Held by the error of a backup refused for lack of free disk space.
extern const Error kErrLowDisk;

// One progress step (JSON keys phase, pct, detail; detail omitted when empty).
struct Progress {
  std::string phase;
  double pct = 0;
  std::string detail;
};
std::string ProgressJson(const Progress& p);

struct FileEntry {
  std::string path;  // relative, "/" separators
  int64_t bytes = 0;
  std::string sha256;  // lower-case hex

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string server;
  std::string recipe;
  std::string recipe_version;  // omitted when empty
  std::string agent_version;   // omitted when empty
  std::string consistency;     // "quiesced", "crash_consistent" or "stopped"
  std::string world_dir;
  SystemTime started_at{};
  SystemTime finished_at{};  // the zero time inside the archive
  std::vector<FileEntry> files;
  int64_t total_bytes = 0;
  int64_t archive_bytes = 0;   // sidecar only, omitted when 0
  std::string archive_sha256;  // sidecar only, omitted when empty
};
// Two-space indented JSON in the documented key order.
std::string ManifestJson(const Manifest& m);
// Errors: the JSON parser's text, or "field %s: ..." for a wrong type.
Result<Manifest> ParseManifest(std::string_view json);
// 0001-01-01T00:00:00Z, the "not finished" time of the archive's own copy.
SystemTime ZeroTime();

// Writes one command to the server's console. Must be safe to call from the
// hard-timer thread while a backup runs.
class CommandSender {
 public:
  virtual ~CommandSender() = default;
  virtual Error SendCommand(const std::string& command) = 0;
};

// Waits for a console line matching `pattern` that arrived after the watcher
// was made (also before the call). Returns the context's error when it ends
// first.
class ConsoleWatcher {
 public:
  virtual ~ConsoleWatcher() = default;
  virtual Error WaitFor(const Context& ctx, const RE2& pattern) = 0;
};

// How to pause saving through the console.
struct Quiesce {
  std::string pause;
  std::string flush;
  std::shared_ptr<const RE2> flushed_signal;   // none: no confirmation awaited
  std::chrono::nanoseconds max_flush_wait{0};  // 0 or less: 60 s
  std::string resume;
};

struct Request {
  std::string server_id;   // required
  std::string server_dir;  // required
  std::string recipe_id;
  std::string recipe_version;
  std::string agent_version;
  std::vector<std::string> paths;  // empty: {"world"}
  std::vector<std::string> exclude;
  bool running = false;
  std::optional<Quiesce> quiesce;
  CommandSender* commands = nullptr;  // borrowed for the call
  ConsoleWatcher* console = nullptr;  // borrowed for the call
  // Skip the backup (kErrUnchanged, saves resumed) when the world, once
  // flushed, is what the newest archive holds.
  bool skip_unchanged = false;
};

struct BackupResult {
  std::filesystem::path file;
  Manifest manifest;  // as in the sidecar
};

struct Info {
  std::string file;  // base name
  SystemTime created_at{};
  int64_t bytes = 0;
  int64_t total_bytes = 0;
  int64_t file_count = 0;
  std::string consistency;
  std::string sha256;
};
std::string InfoJson(const Info& info);

// Runs `fn` once after `d` unless the returned cancel function is called
// first; after cancel returns, `fn` is not running and will not run.
using AfterFunc = std::function<std::function<void()>(std::chrono::nanoseconds d, std::function<void()> fn)>;
// Sleeps for `d`, or returns the context's error when it ends first.
using SleepFunc = std::function<Error(const Context& ctx, std::chrono::nanoseconds d)>;

// Tiered retention: every archive younger than `keep_all`; the newest of
// each day (24-hour steps back from now) for `daily_days` days; the newest of
// each week for `weekly_weeks` weeks. Older ones go.
struct RetentionTiers {
  std::chrono::hours keep_all{24};
  int daily_days = 7;
  int weekly_weeks = 4;
  bool operator==(const RetentionTiers&) const = default;
};

// One archive as retention sees it.
struct RetainedArchive {
  std::filesystem::path file;
  SystemTime created_at{};
  bool verified = false;  // its sidecar matches the archive
};

// The archives the tiers let go at `now`, oldest first. The newest verified
// archive is never among them, whatever its age.
std::vector<std::filesystem::path> PrunableByTiers(std::vector<RetainedArchive> archives, SystemTime now,
                                                   const RetentionTiers& tiers);

class Engine {
 public:
  std::filesystem::path dir;  // root of all backups
  log::Logger logger = log::DefaultLogger();
  std::function<void(const Progress&)> on_progress;
  int keep_last = 0;  // 0 or less: 5
  // When set, retention keeps these tiers instead of the last `keep_last`.
  std::optional<RetentionTiers> tiers;
  // A backup that would leave less than this free on the backups volume
  // (free space minus the selected files' size) is refused with
  // kErrLowDisk before saves are paused. 0: no check.
  uint64_t min_free_bytes = 0;
  std::function<SystemTime()> now;                   // none: the system clock
  std::chrono::nanoseconds stability_retry_wait{0};  // 0 or less: 30 s
  std::chrono::nanoseconds quiesce_hard_timeout{0};  // 0 or less: 5 min
  // Injectable timer and sleep (none: a timer thread, Context::sleep_for).
  AfterFunc after_func;
  SleepFunc sleep;

  // One backup, blocking until it is done. `ctx` ends the stability waits
  // and the flush wait early.
  Result<BackupResult> BackupServer(const Context& ctx, const Request& req) const;
  // The server's archives, newest first.
  Result<std::vector<Info>> List(const std::string& server_id) const;
  // Puts an archive back into a stopped server's directory. `running` is
  // asked before anything is read and again right before the live files are
  // moved aside; true gives kErrServerRunning.
  Error RestoreBackup(const Context& ctx, const std::string& server_id, const std::string& server_dir,
                      const std::string& file, const std::function<bool()>& running) const;

  // The server's backup directory: dir / sanitized id.
  std::filesystem::path ServerBackupDir(const std::string& server_id) const;

 private:
  SystemTime Now() const;
  Error Prune(const std::string& server_id, const std::filesystem::path& just_written) const;
  Error PruneByTiers(const std::string& server_id, const std::filesystem::path& just_written) const;
  void Report(const std::string& phase, double pct, const std::string& detail) const;
};

// Removes the half-written archives, sidecars and quiesce markers that
// backups cut short (a crash, a kill) left in a server's backup directory. Only while no backup
// of that server runs: a backup calls it itself, the service when it mounts
// the server.
void RemoveStaleArchiveTemps(const std::filesystem::path& server_backup_dir);

// The name of the server's world directory, from "server.properties".
Result<std::string> ResolveWorldDir(const std::filesystem::path& server_dir);

// Rolls back a restore that was interrupted (a crash, a kill, a swap-back
// that failed), deleting nothing: whatever stands in the live place of an
// item that had been moved aside, and every top-level item the restore
// added, moves into "<server_dir>/.restore-displaced-<UTC time>/"; then the
// items that were moved aside come back. Logged at warn level when it acts.
// Nothing to do gives the empty error; a failure leaves the journal for the
// next try. Only for a server whose process is not running: the service
// calls it when it mounts a server and before it starts one, and a restore
// calls it first.
Error RecoverInterruptedRestore(const std::filesystem::path& server_dir, const log::Logger& logger,
                                SystemTime now = std::chrono::system_clock::now());

}  // namespace hv::backup
