// The backup itself: consistency (quiesce or stability wait), the archive,
// its sidecar, retention and the listing.
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "core/digest.h"
#include "core/file.h"
#include "core/format.h"
#include "platform/hardware.h"
#include "platform/local_time.h"
#include "platform/native_file.h"

namespace hv::backup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Turns the world files of one server into a zip with a sidecar manifest beside it, then deletes
// old archives. BackupServer drives the run: it collects the files, checks disk space, holds a
// running server still through QuiesceGuard or watches it with WaitStable, writes the zip under a
// temporary name, resumes saves, and renames first the sidecar and then the zip into place.
// Listing goes by the .zip ending, so an unfinished archive does not show up. Retention and List
// keep no index and read the directory and sidecars again on each call. The backup thread and the
// hard timer share the guard, where Claim lets one of them resume.
constexpr int kDefaultKeep = 5;
// Pause before each new look at the file set in WaitStable. With three checks, a world that keeps
// changing delays the backup by about 90 seconds.
constexpr auto kDefaultStabilityWait = 30s;
// Longest time saves stay paused before the timer resumes them. It runs from before the pause
// command, so it covers the flush wait and the archiving too.
constexpr auto kDefaultHardTimeout = 5min;
constexpr auto kDefaultFlushWait = 60s;
constexpr int kStabilityChecks = 3;
// Lies in the server's backup directory while saves are paused. The name does not end in .zip, so
// ListArchives passes over it.
constexpr std::string_view kMarkerName = "quiesce-active.json";

// The default timer: one thread that waits for the time or the cancel.
std::function<void()> ThreadAfter(std::chrono::nanoseconds d, std::function<void()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool canceled = false;
  };
  auto st = std::make_shared<State>();
  auto th = std::make_shared<std::jthread>([st, d, fn = std::move(fn)] {
    std::unique_lock lock(st->mu);
    // The predicate is tested before waiting and after each wakeup, so a cancel that comes before
    // the thread gets here is seen, and a spurious wakeup does not run fn early.
    if (st->cv.wait_for(lock, d, [&] { return st->canceled; })) return;
    // fn runs without the lock, so a cancel arriving meanwhile can set its flag at once. It comes
    // too late to stop fn, and the join below then waits for fn to end.
    lock.unlock();
    fn();
  });
  return [st, th] {
    {
      std::lock_guard lock(st->mu);
      st->canceled = true;
    }
    st->cv.notify_all();
    // A thread cannot join itself, so a cancel called from inside fn skips the join. From any
    // other thread, fn is not running once cancel returns.
    if (th->joinable() && th->get_id() != std::this_thread::get_id()) th->join();
  };
}

// Saves paused through the console; resumes at most once.
class QuiesceGuard {
 public:
  QuiesceGuard(const log::Logger& logger, std::string server_id, CommandSender& commands, std::string resume,
               fs::path marker)
      : logger_(logger),
        server_id_(std::move(server_id)),
        commands_(commands),
        resume_(std::move(resume)),
        marker_(std::move(marker)) {}

  // Resume returns at once when the timer has already claimed the job, perhaps while that thread
  // is still sending. StopTimer then waits for it, so the default timer's thread cannot touch
  // members that are being destroyed.
  ~QuiesceGuard() {
    Resume();
    StopTimer();
  }

  // The callback goes through ResumeOnce, which takes mu_ and not timer_mu_, so a timer that fires
  // while this lock is still held does not deadlock.
  void Arm(const AfterFunc& after, std::chrono::nanoseconds d) {
    std::lock_guard lock(timer_mu_);
    cancel_timer_ = after(d, [this] {
      logger_.Warn("backup: quiesce hard timer fired; resuming saves", {{"server", server_id_}});
      ResumeOnce();
    });
  }

  // Stops the hard timer, then resumes (once).
  void Resume() {
    // Claiming comes before stopping the timer. If the timer fires in between, its callback logs
    // its warning but finds the claim taken and sends nothing.
    if (!Claim()) return;
    StopTimer();
    SendResume();
  }

 private:
  // Decides between the backup thread and the timer thread: the first caller gets true and must
  // send the resume, later callers get false. A failed send does not give the claim back, so there
  // is no second attempt.
  bool Claim() {
    std::lock_guard lock(mu_);
    if (resumed_) return false;
    resumed_ = true;
    return true;
  }
  // From the timer thread: the timer is already spent.
  void ResumeOnce() {
    if (Claim()) SendResume();
  }
  void StopTimer() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(timer_mu_);
      // Moved out under the lock, so a second call finds nothing to cancel, and called after the
      // lock is released, because the cancel may block in a join.
      cancel = std::move(cancel_timer_);
      cancel_timer_ = nullptr;
    }
    if (cancel) cancel();
  }
  void SendResume() {
    // A recipe with no resume command still gets its marker removed.
    if (!resume_.empty()) {
      if (Error e = commands_.SendCommand(resume_)) {
        logger_.Error("backup: RESUME COMMAND FAILED; world saves may still be paused",
                      {{"server", server_id_}, {"command", resume_}, {"err", e}});
        // Returns before the marker is removed: a marker left on disk records that saves may still
        // be paused and which command resumes them.
        return;
      }
    }
    std::error_code ec;
    fs::remove(marker_, ec);
  }

  log::Logger logger_;
  std::string server_id_;
  CommandSender& commands_;
  std::string resume_;
  fs::path marker_;
  std::mutex mu_;
  bool resumed_ = false;
  std::mutex timer_mu_;
  std::function<void()> cancel_timer_;
};

Error MakeBackupDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("backup: create " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

// Goes by name alone and cannot tell a leftover from a file being written, so call it only while
// no other backup is writing in `dir`. Removal errors are ignored.
void RemoveStaleArchiveTemps(const fs::path& dir) {
  // The quiesce marker is written whole or not at all, through a temporary.
  RemoveStaleTempSiblings(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".zip.tmp") || name.ends_with(".manifest.json.tmp")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

namespace {

// Writes a temporary beside the target, syncs it and renames it, so the final name does not appear
// before its content is on disk. The temporary ends in .manifest.json.tmp, which
// RemoveStaleArchiveTemps clears after a crash.
Error WriteSidecar(const fs::path& archive, const Manifest& m) {
  const fs::path side = internal::SidecarPath(archive);
  const fs::path tmp = side.string() + ".tmp";
  const std::string json = ManifestJson(m);
  {
    HV_ASSIGN_OR_RETURN(platform::NativeFile f,
                        platform::NativeFile::Open(tmp, platform::NativeFile::Mode::kReplace));
    Error e = f.Write(json.data(), json.size());
    if (!e) e = f.Sync();
    // Close runs even after a failed write or sync, and its own error counts only if there was
    // none before it.
    if (Error closed = f.Close(); !e) e = closed;
    if (e) {
      (void)platform::RemoveFile(tmp);
      return e;
    }
  }
  std::error_code ec;
  fs::rename(tmp, side, ec);
  if (ec) {
    (void)platform::RemoveFile(tmp);
    return Error("rename " + tmp.string() + " " + side.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace

namespace internal {

// Makes one folder name out of an id. Each run of other characters becomes a single dash and dots
// at both ends are dropped, so the result has no separator and cannot be a parent reference:
// "../x" becomes "..-x" and then "-x", and "a//b" becomes "a-b". An empty id or one of dots alone
// gives "server". Changing the mapping would cut servers off from their existing backup folders.
std::string SanitizeId(std::string_view id) {
  std::string out;
  bool in_run = false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('.');
  if (b == std::string::npos) return "server";
  size_t e = out.find_last_not_of('.');
  out = out.substr(b, e - b + 1);
  return out.empty() ? "server" : out;
}

// Gives 15 characters, date, dash and time, with the widest unit first and fixed widths so that
// sorting by name follows the local clock.
std::string StampLocal(SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = platform::ToLocalTime(tt).tm;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Picks a name without creating it, so nothing is reserved for the caller. If a.zip is taken it
// tries a-2.zip, then a-3.zip.
fs::path UniquePath(const fs::path& path) {
  // Taken when anything is there, even a link, or when it cannot be told.
  auto free = [](const fs::path& p) {
    auto st = platform::StatusOf(p, false);
    return st.ok() && !st.value();
  };
  if (free(path)) return path;
  std::string base = path.string();
  if (base.ends_with(".zip")) base.resize(base.size() - 4);
  for (int n = 2;; ++n) {
    fs::path p = fmt::format("{}-{}.zip", base, n);
    if (free(p)) return p;
  }
}

// Swaps the ending, so world-x.zip pairs with world-x.manifest.json. Writing, reading and pruning
// all find the sidecar through this one rule.
fs::path SidecarPath(const fs::path& archive) {
  std::string s = archive.string();
  if (s.ends_with(".zip")) s.resize(s.size() - 4);
  return s + ".manifest.json";
}

// A directory that does not exist yet is an empty list, not an error. Prune and NewestManifest
// take the last entry as the newest, and List walks the result backwards, so the sort order
// matters to all three.
Result<std::vector<fs::path>> ListArchives(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error("open " + dir.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    // If the type cannot be read, the entry is not treated as a directory and its name decides.
    if (it->is_directory(st_ec)) continue;
    if (it->path().filename().string().ends_with(".zip")) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // This check keeps a partial listing from passing as a full one.
  if (ec) return Error("read " + dir.string() + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// A cheap test that reads the sidecar but not the archive: the digest must have the 64 hex digits
// of a SHA-256 and the size must match. Changed bytes at the same length go unnoticed here, so
// PruneByTiers hashes the file as well.
bool SidecarMatches(const fs::path& archive) {
  auto text = ReadFile(SidecarPath(archive));
  if (!text.ok()) return false;
  auto m = ParseManifest(*text);
  if (!m.ok() || m->archive_sha256.size() != 64) return false;
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  return !ec && static_cast<int64_t>(size) == m->archive_bytes;
}

}  // namespace internal

SystemTime Engine::Now() const { return now ? now() : std::chrono::system_clock::now(); }

void Engine::Report(const std::string& phase, double pct, const std::string& detail) const {
  if (on_progress) on_progress(Progress{phase, pct, detail});
}

fs::path Engine::ServerBackupDir(const std::string& server_id) const {
  return dir / internal::SanitizeId(server_id);
}

namespace {

// "12.3 GB", or "512.0 MB" below a gigabyte.
std::string DiskFigure(uint64_t bytes) {
  // Units are binary: 1610612736 bytes are 1536 MiB and print as "1.5 GB".
  constexpr double kMiB = 1024.0 * 1024.0;
  const double mib = static_cast<double>(bytes) / kMiB;
  if (mib >= 1024) return fmt::format("{:.1f} GB", mib / 1024);
  return fmt::format("{:.1f} MB", mib);
}

// The nearest existing directory at or above `dir`.
fs::path ExistingAncestor(fs::path dir) {
  std::error_code ec;
  while (!dir.empty() && !fs::exists(dir, ec)) {
    fs::path parent = dir.parent_path();
    // The root is its own parent, so without this the loop would not end when even the root cannot
    // be found.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return dir.empty() ? fs::path(".") : dir;
}

// Refuses a backup of `need` bytes that would leave less than `margin` free
// on the volume of `backup_dir`; a volume that cannot be measured is not
// refused.
Error CheckFreeDisk(const fs::path& backup_dir, uint64_t need, uint64_t margin) {
  const fs::path where = ExistingAncestor(backup_dir);
  auto free_bytes = platform::FreeDiskBytes(where.string());
  if (!free_bytes.ok()) return {};
  // The first comparison guards the unsigned subtraction, which would wrap to a huge number if
  // need exceeded the free bytes. With 10 free and 4 needed, 6 remain: a margin of 5 passes and
  // one of 7 is refused.
  if (*free_bytes >= need && *free_bytes - need >= margin) return {};
  return Error::WithCause(
      fmt::format("backup: not enough free disk space on {}: {} free, the backup needs up to {}, and {} must "
                  "stay free (backup_min_free_gb)",
                  platform::VolumeName(where.string()), DiskFigure(*free_bytes), DiskFigure(need),
                  DiskFigure(margin)),
      kErrLowDisk);
}

// The total size of the selected files.
uint64_t SelectedBytes(const fs::path& server_dir, const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const auto& rel : files) {
    std::error_code ec;
    const auto size = fs::file_size(server_dir / rel, ec);
    if (!ec) total += size;
  }
  return total;
}

// The newest archive's manifest (from its sidecar), when it has one.
std::optional<std::pair<fs::path, Manifest>> NewestManifest(const fs::path& backup_dir) {
  auto all = internal::ListArchives(backup_dir);
  if (!all.ok() || all->empty()) return std::nullopt;
  const fs::path& newest = all->back();
  auto text = ReadFile(internal::SidecarPath(newest));
  if (!text.ok()) return std::nullopt;
  auto m = ParseManifest(*text);
  if (!m.ok()) return std::nullopt;
  return std::make_pair(newest, std::move(*m));
}

// Whether the selected files are exactly those of `m`, with its sizes and
// hashes. Sizes are compared first, so a changed world is usually told
// without reading it.
bool SameAsManifest(const fs::path& server_dir, const std::vector<std::string>& files, const Manifest& m) {
  if (files.size() != m.files.size()) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i] != m.files[i].path) return false;
    std::error_code ec;
    const auto size = fs::file_size(server_dir / files[i], ec);
    if (ec || static_cast<int64_t>(size) != m.files[i].bytes) return false;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto digest = FileDigestHex(server_dir / files[i], DigestAlgo::kSha256);
    if (!digest.ok() || *digest != m.files[i].sha256) return false;
  }
  return true;
}

// The working state of one BackupServer call. It holds references to the engine, context and
// request, so it must not outlive that call.
struct Run {
  const Engine& engine;
  const Context& ctx;
  const Request& req;
  fs::path backup_dir;
  std::string world;

  Error Sleep(std::chrono::nanoseconds d) const {
    if (engine.sleep) return engine.sleep(ctx, d);
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }

  Result<std::vector<std::string>> Collect() const {
    auto files = internal::CollectFiles(req.server_dir, world, req.paths, req.exclude);
    if (!files.ok()) return Wrap(files.error(), "backup: collect files: ");
    return files;
  }

  // Takes a snapshot, waits, collects and snapshots again, and is done when two neighbouring
  // snapshots agree. The list is collected anew each round, so files that appear or vanish count
  // as changes and the returned list is the latest one. After three rounds without a match it
  // still returns the files, with a warning.
  Result<std::vector<std::string>> WaitStable(std::vector<std::string> files) const {
    const auto wait = engine.stability_retry_wait > 0ns ? engine.stability_retry_wait : kDefaultStabilityWait;
    HV_ASSIGN_OR_RETURN(internal::Snapshot ref, internal::SnapshotSet(req.server_dir, files));
    for (int attempt = 1; attempt <= kStabilityChecks; ++attempt) {
      HV_TRY(Sleep(wait));
      HV_ASSIGN_OR_RETURN(files, Collect());
      HV_ASSIGN_OR_RETURN(internal::Snapshot now, internal::SnapshotSet(req.server_dir, files));
      if (now == ref) return files;
      engine.logger.Info("backup: target set still changing, retrying", {{"attempt", attempt}});
      // The next round compares with this snapshot, not the first, so a world that changed once
      // and then settled passes.
      ref = std::move(now);
    }
    engine.logger.Warn("backup: target set never went quiet; shipping crash-consistent");
    return files;
  }

  // Order matters: the marker and the timer are in place before the pause goes out, so a crash or
  // a hang after it leaves a record or gets resumed. On success the caller owns the guard and
  // saves stay paused until it resumes them. Each failure after the timer is armed resumes first.
  Result<std::unique_ptr<QuiesceGuard>> BeginQuiesce(const Quiesce& q) const {
    if (req.commands == nullptr) {
      return Error(
          "backup: server is running but no command channel is available; restart the server (or stop it) "
          "and "
          "try again");
    }
    auto guard = std::make_unique<QuiesceGuard>(engine.logger, req.server_id, *req.commands, q.resume,
                                                backup_dir / kMarkerName);
    HV_TRY(MakeBackupDir(backup_dir));
    nlohmann::ordered_json marker;
    marker["server"] = req.server_id;
    marker["resume"] = q.resume;
    marker["at"] = FormatRfc3339Nano(engine.now ? engine.now() : std::chrono::system_clock::now());
    if (Error e = AtomicWrite(backup_dir / kMarkerName, marker.dump())) {
      // A failed marker write does not stop the backup; the guard and its timer work without it.
      engine.logger.Warn("backup: quiesce marker write failed", {{"err", e}});
    }
    const auto hard = engine.quiesce_hard_timeout > 0ns ? engine.quiesce_hard_timeout : kDefaultHardTimeout;
    guard->Arm(engine.after_func ? engine.after_func : AfterFunc(ThreadAfter), hard);
    if (!q.pause.empty()) {
      if (Error e = req.commands->SendCommand(q.pause)) {
        // The resume is sent even though the pause reported an error.
        guard->Resume();
        return Wrap(e, "backup: pause (" + q.pause + "): ");
      }
    }
    if (!q.flush.empty()) {
      if (Error e = req.commands->SendCommand(q.flush)) {
        guard->Resume();
        return Wrap(e, "backup: flush (" + q.flush + "): ");
      }
    }
    // Without a flushed signal in the recipe, the archive starts as soon as the flush command has
    // been sent.
    if (q.flushed_signal) {
      const std::string expr = q.flushed_signal->pattern();
      if (req.console == nullptr) {
        guard->Resume();
        return Error("backup: recipe expects flushed signal " + Quote(expr) + " but no console is attached");
      }
      const auto wait =
          q.max_flush_wait > 0ns ? q.max_flush_wait : std::chrono::nanoseconds(kDefaultFlushWait);
      // The derived context ends the wait at the timeout, while a cancel of the outer context
      // still gets through.
      auto [wctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(wait));
      Error e = req.console->WaitFor(wctx, *q.flushed_signal);
      cancel();
      if (e) {
        guard->Resume();
        return Error::WithCause("backup: world flush did not complete within " + FormatDuration(wait) +
                                    " (waiting for " + Quote(expr) + "): " + e.message() +
                                    "; saves resumed, nothing was backed up",
                                e);
      }
    }
    return guard;
  }
};

}  // namespace

Result<BackupResult> Engine::BackupServer(const Context& ctx, const Request& req) const {
  if (req.server_id.empty() || req.server_dir.empty()) return Error("backup: server id and dir are required");
  const SystemTime start = Now();
  Run run{*this, ctx, req, ServerBackupDir(req.server_id), {}};
  auto world = ResolveWorldDir(req.server_dir);
  if (!world.ok()) return Wrap(world.error(), "backup: resolve world dir: ");
  run.world = *world;
  HV_ASSIGN_OR_RETURN(std::vector<std::string> files, run.Collect());
  if (files.empty()) return Error("backup: nothing to back up under " + req.server_dir + " (no world yet?)");

  // Checked before saves are paused, so a backup refused for lack of space does not disturb the
  // server. Zero turns the check off.
  if (min_free_bytes > 0)
    HV_TRY(CheckFreeDisk(run.backup_dir, SelectedBytes(req.server_dir, files), min_free_bytes));

  std::unique_ptr<QuiesceGuard> guard;
  std::string consistency = "stopped";
  if (req.running && req.quiesce) {
    Report("quiescing", 5, "pausing world saves");
    HV_ASSIGN_OR_RETURN(guard, run.BeginQuiesce(*req.quiesce));
    // The value goes into the manifest and tells a reader how far to rely on the copy.
    consistency = "quiesced";
  } else if (req.running) {
    Report("copying", 10, "no quiesce path: stability-checked copy");
    HV_ASSIGN_OR_RETURN(files, run.WaitStable(std::move(files)));
    consistency = "crash_consistent";
  }
  // Comes after the quiesce or the stability wait, so that what the flush wrote is part of the
  // comparison.
  if (req.skip_unchanged) {
    if (auto last = NewestManifest(run.backup_dir);
        last && SameAsManifest(req.server_dir, files, last->second)) {
      if (guard) guard->Resume();
      return Error::WithCause("backup: nothing changed since " + last->first.filename().string(),
                              kErrUnchanged);
    }
  }
  Report("copying", 20, fmt::format("archiving {} files", files.size()));
  HV_TRY(MakeBackupDir(run.backup_dir));
  RemoveStaleArchiveTemps(run.backup_dir);
  const fs::path archive =
      internal::UniquePath(run.backup_dir / ("world-" + internal::StampLocal(start) + ".zip"));
  const fs::path tmp = archive.string() + ".tmp";

  Manifest m;
  m.server = req.server_id;
  m.recipe = req.recipe_id;
  m.recipe_version = req.recipe_version;
  m.agent_version = req.agent_version;
  m.consistency = consistency;
  m.world_dir = run.world;
  m.started_at = start;
  const double n = static_cast<double>(files.size());
  // If this fails, the guard's destructor resumes saves on the way out.
  HV_ASSIGN_OR_RETURN(
      internal::ZipWritten written,
      internal::WriteZip(tmp, req.server_dir, files, m, [&](size_t done, const std::string& path) {
        // Archiving fills the range from 20 to 85 percent: 4 of 10 files done gives 20 + 65 * 0.4
        // = 46.
        Report("copying", 20 + 65 * (static_cast<double>(done) / n), path);
      }));
  if (guard) {
    Report("resuming", 90, "resuming world saves");
    // Saves resume as soon as the files have been read; the sidecar, rename and pruning do not
    // need the world held still.
    guard->Resume();
  }
  m.finished_at = Now();
  // Size and digest describe the finished zip, so they are known only now and reach the disk
  // through the sidecar.
  m.archive_bytes = written.bytes;
  m.archive_sha256 = written.sha256;
  // The sidecar goes first: an archive that is listed always has one,
  // unless writing it failed (logged).
  if (Error e = WriteSidecar(archive, m)) logger.Warn("backup: sidecar manifest write failed", {{"err", e}});
  std::error_code ec;
  // The commit point: from here on ListArchives sees the archive.
  fs::rename(tmp, archive, ec);
  if (ec) {
    (void)platform::RemoveFile(tmp);
    return Error("backup: commit archive: rename " + tmp.string() + " " + archive.string() + ": " +
                 ec.message());
  }
  // Makes the renames themselves durable. The archive is already in place, so a failure here or in
  // pruning is logged and the backup still succeeds.
  if (Error e = platform::SyncPath(run.backup_dir))
    logger.Warn("backup: sync backup directory failed", {{"err", e}});

  Report("pruning", 95, "applying retention");
  if (Error e = tiers ? PruneByTiers(req.server_id, archive) : Prune(req.server_id, archive))
    logger.Warn("backup: retention prune failed", {{"err", e}});
  Report("done", 100, archive.filename().string());
  logger.Info("backup complete", {{"server", req.server_id},
                                  {"file", archive.string()},
                                  {"files", static_cast<int64_t>(m.files.size())},
                                  {"bytes", m.total_bytes},
                                  {"consistency", m.consistency}});
  return BackupResult{archive, std::move(m)};
}

// Counts good archives from the newest back and deletes what is older than the keep-th one. With
// keep 2 and five archives where the newest has a bad sidecar, indexes 3 and 2 are the good ones,
// the boundary is 2, and 0 and 1 go. With fewer than keep good archives nothing is deleted.
Error Engine::Prune(const std::string& server_id, const fs::path& just_written) const {
  const fs::path bdir = ServerBackupDir(server_id);
  HV_ASSIGN_OR_RETURN(std::vector<fs::path> all, internal::ListArchives(bdir));
  const size_t keep = keep_last > 0 ? static_cast<size_t>(keep_last) : kDefaultKeep;
  if (all.size() <= keep) return {};
  // Newest first: everything older than the keep-th archive whose sidecar
  // matches may go; an archive without a good sidecar is not counted.
  size_t good = 0;
  size_t boundary = 0;  // archives at index < boundary are deletable
  bool found = false;
  for (size_t i = all.size(); i-- > 0;) {
    // The count goes up only when the sidecar matches, because && skips the increment otherwise.
    if (internal::SidecarMatches(all[i]) && ++good == keep) {
      boundary = i;
      found = true;
      break;
    }
  }
  if (!found) return {};
  const size_t excess = all.size() - keep;
  for (size_t i = 0; i < boundary && i < excess; ++i) {
    if (all[i] == just_written) continue;
    // The archive goes before its sidecar, so a stop in between leaves an unlisted sidecar and not
    // a listed archive without one. The first archive that cannot be removed ends the pruning.
    HV_TRY(platform::RemoveFile(all[i]));
    (void)platform::RemoveFile(internal::SidecarPath(all[i]));
    logger.Info("backup: pruned by retention", {{"file", all[i].string()}});
  }
  return {};
}

// Touches no files. An archive stays if any rule keeps it: younger than keep_all, newest of its
// day or week bucket, or newest verified one. The rest are returned oldest first.
std::vector<fs::path> PrunableByTiers(std::vector<RetainedArchive> archives, SystemTime now,
                                      const RetentionTiers& tiers) {
  std::sort(archives.begin(), archives.end(),
            [](const RetainedArchive& a, const RetainedArchive& b) { return a.created_at > b.created_at; });
  constexpr auto kDay = std::chrono::hours(24);
  constexpr auto kWeek = kDay * 7;
  std::vector<bool> keep(archives.size(), false);
  // The newest archive of each bucket of `width` back from now, for
  // `buckets` buckets.
  auto keep_newest_per = [&](std::chrono::hours width, int64_t buckets) {
    int64_t last_bucket = -1;
    for (size_t i = 0; i < archives.size(); ++i) {
      const auto age = now - archives[i].created_at;
      // Buckets are spans counted back from now, not calendar days. Ages of 2, 20 and 30 hours at
      // a width of 24 fall into 0, 0 and 1, so the first and third are kept. A creation time in
      // the future counts as bucket 0.
      const int64_t bucket = age < SystemTime::duration::zero() ? 0 : age / width;
      // Ages grow along the sorted list, so everything after this one is out of range too. With
      // zero buckets the rule keeps nothing.
      if (bucket >= buckets) break;
      if (bucket != last_bucket) keep[i] = true;
      last_bucket = bucket;
    }
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    if (now - archives[i].created_at < tiers.keep_all) keep[i] = true;
  }
  keep_newest_per(kDay, tiers.daily_days);
  keep_newest_per(kWeek, tiers.weekly_weeks);
  for (size_t i = 0; i < archives.size(); ++i) {
    // Keeps one archive known to be whole even when it is older than all the tiers reach.
    if (archives[i].verified) {
      keep[i] = true;
      break;
    }
  }
  std::vector<fs::path> out;
  for (size_t i = archives.size(); i-- > 0;) {
    if (!keep[i]) out.push_back(archives[i].file);
  }
  return out;
}

// Requires `tiers` to be set. A failure to list, or to remove an archive, ends it with that error.
Error Engine::PruneByTiers(const std::string& server_id, const fs::path& just_written) const {
  auto infos = List(server_id);
  if (!infos.ok()) return infos.error();
  // Newest first: only the newest archive that checks out whole (its hash
  // is the sidecar's) needs to be known.
  std::vector<RetainedArchive> archives;
  bool verified_seen = false;
  for (const Info& info : *infos) {
    const fs::path file = ServerBackupDir(server_id) / info.file;
    bool verified = false;
    // Hashing reads the whole archive, so it stops after the first good one, and the size check
    // first spares files that cannot match.
    if (!verified_seen && internal::SidecarMatches(file)) {
      auto digest = FileDigestHex(file, DigestAlgo::kSha256);
      verified = digest.ok() && *digest == info.sha256;
      verified_seen = verified;
    }
    archives.push_back({file, info.created_at, verified});
  }
  for (const fs::path& old : PrunableByTiers(std::move(archives), Now(), *tiers)) {
    if (old == just_written) continue;
    if (Error e = platform::RemoveFile(old)) return e;
    (void)platform::RemoveFile(internal::SidecarPath(old));
    logger.Info("backup: pruned by retention", {{"file", old.string()}});
  }
  return {};
}

Result<std::vector<Info>> Engine::List(const std::string& server_id) const {
  auto all = internal::ListArchives(ServerBackupDir(server_id));
  if (!all.ok()) return Wrap(all.error(), "backup: list: ");
  std::vector<Info> out;
  // Walks the sorted names backwards to give the newest first.
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    Info info;
    info.file = it->filename().string();
    if (auto st = platform::StatusOf(*it, true); st.ok() && st.value()) {
      info.bytes = st.value()->size;
      // The file's modification time is a fallback, replaced below when the sidecar has a finish
      // time.
      info.created_at = SystemTime(
          std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(st.value()->mtime_ns)));
    }
    // An archive without a readable sidecar is still listed, with its consistency, hash and counts
    // left at their defaults.
    if (auto text = ReadFile(internal::SidecarPath(*it)); text.ok()) {
      if (auto m = ParseManifest(*text); m.ok()) {
        info.consistency = m->consistency;
        info.sha256 = m->archive_sha256;
        info.total_bytes = m->total_bytes;
        info.file_count = static_cast<int64_t>(m->files.size());
        // Both zero values mean that no finish time was recorded, and the modification time then
        // stands.
        if (m->finished_at != ZeroTime() && m->finished_at != SystemTime{}) info.created_at = m->finished_at;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace hv::backup
