/*
 * Runs backups and restores of the mounted server through a backup::Engine built anew for each
 * operation. A backup passes PrepareBackup, which checks the state, takes the host's one operation
 * slot and builds a Task; RunBackup then calls the engine, reports the outcome and gives the slot
 * back. CreateBackup does the second half on thread_, ScheduledBackup on the caller's thread. For
 * a running server whose recipe asks for a quiesce, the engine sends commands through
 * StdinCommandSurface and waits for the reply through RingWatcher. RestoreBackup takes the same
 * slot but needs the server stopped.
 */
#include "ui/backup_flow.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "catalog/catalog.h"
#include "core/format.h"
#include "core/paths.h"
#include "supervisor/supervisor.h"
#include "ui/console_commands.h"

namespace hv::ui {

namespace fs = std::filesystem;

const Error kErrBackupInProgress("a backup or restore is already in progress");
const Error kErrServerStopping("the server is stopping. Wait for it to finish, then back up");
const Error kErrInstallInProgress(
    "an install is in progress. Wait for it to finish, then back up or restore");
const Error kErrNoProcessAttached("no server process attached");
const Error kErrServerProcessNotRunning("server process not running");
const Error kErrQuiesceConsoleUnavailable(
    "console commands are unavailable for this run (the agent reconnected to an already-running server); "
    "restart or stop the server to back up");
const Error kErrNoConsoleAttached("no console attached");

namespace {

constexpr std::string_view kProgressEvent = "backup:progress";

// The page hands a bare name as ListBackups gave it. Backslashes count as
// separators and a drive prefix as a path, as for every name from outside.
Error CheckBackupFileName(std::string_view file) {
  const std::string slashed = ToSlash(file);
  // An embedded NUL is refused because it would cut the name short wherever it is used as a C
  // string.
  if (file.empty() || file == "." || file == ".." || slashed.find('/') != std::string::npos ||
      file.find('\0') != std::string_view::npos || HasVolumeName(slashed)) {
    return Error("backup: invalid backup file name " + Quote(file));
  }
  return {};
}

// Parsed into ordered_json so that the keys keep the order ProgressJson wrote them in.
nlohmann::ordered_json ProgressPayload(const backup::Progress& p) {
  return nlohmann::ordered_json::parse(backup::ProgressJson(p));
}

}  // namespace

// --- Small pieces ------------------------------------------------------------

nlohmann::ordered_json ToJson(const BackupInfo& info) {
  nlohmann::ordered_json j;
  j["file"] = info.file;
  j["createdAtMs"] = info.created_at_ms;
  j["bytes"] = info.bytes;
  j["totalBytes"] = info.total_bytes;
  j["fileCount"] = info.file_count;
  j["consistency"] = info.consistency;
  j["sha256"] = info.sha256;
  return j;
}

BackupInfo BackupInfoFromEngine(const backup::Info& info) {
  BackupInfo out;
  out.file = info.file;
  out.created_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(info.created_at.time_since_epoch()).count();
  out.bytes = info.bytes;
  out.total_bytes = info.total_bytes;
  out.file_count = info.file_count;
  out.consistency = info.consistency;
  out.sha256 = info.sha256;
  return out;
}

// Units step by 1024, so 1536 gives "1.5 KB". Below 1024 the count is printed whole, and a
// negative one lands there too.
std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = kKiB * 1024;
  constexpr int64_t kGiB = kMiB * 1024;
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKiB);
}

// An empty optional means no pause is needed; an Error means the recipe asks for one that cannot
// be carried out. PrepareBackup goes on after the first and gives up on the second.
Result<std::optional<backup::Quiesce>> CompileQuiesce(const std::optional<recipespec::Backup>& section) {
  if (!section || !section->quiesce) return std::optional<backup::Quiesce>();
  const recipespec::BackupQuiesce& q = *section->quiesce;
  if (q.type.empty() || q.type == "none") return std::optional<backup::Quiesce>();
  if (q.type != "console") {
    return Error("backup quiesce type " + Quote(q.type) + " is not supported by this agent yet");
  }
  backup::Quiesce out;
  out.pause = q.pause;
  out.flush = q.flush;
  out.resume = q.resume;
  // A negative wait becomes zero.
  out.max_flush_wait = std::chrono::seconds(q.max_flush_wait_s > 0 ? q.max_flush_wait_s : 0);
  if (!q.flushed_signal.empty()) {
    // RE2 cannot be copied, so the pattern is held by a shared pointer. Quiet stops RE2 from
    // logging a bad pattern itself; ok() reports it instead.
    auto re = std::make_shared<RE2>(q.flushed_signal, RE2::Quiet);
    if (!re->ok()) {
      return Wrap(Error(re->error()), "recipe flushed_signal is not a valid regex: ");
    }
    out.flushed_signal = std::move(re);
  }
  return std::optional<backup::Quiesce>(std::move(out));
}

// --- The engine's adapters -------------------------------------------------

Error StdinCommandSurface::SendCommand(const std::string& command) {
  // Checked before the echo, so the console shows no command when there is no process to receive
  // it.
  switch (host_.Attachment()) {
    case ProcessAttachment::kNoLauncher:
      return kErrNoProcessAttached;
    case ProcessAttachment::kNoProcess:
      return kErrServerProcessNotRunning;
    case ProcessAttachment::kAttached:
      break;
  }
  // Echoed before the write, so the command stands above the server's answer. The echo enters the
  // ring as well, so a RingWatcher sees it like any other line.
  host_.PushConsole(console::Kind::kPlain, EchoLine(command));
  Error e = host_.WriteStdin(command);
  // An adopted process has no standard input; its error is replaced by one that tells the user
  // what to do. Other errors pass unchanged.
  if (e.Is(supervisor::kErrStdinUnavailable)) return kErrQuiesceConsoleUnavailable;
  return e;
}

RingWatcher::RingWatcher(BackupHost& host) : state_(std::make_shared<State>()) {
  // The subscription may outlive nothing of ours, but the callback holds the
  // state by a shared pointer so a late line never touches a freed watcher.
  subscription_ = host.WatchConsole([state = state_](const console::ConsoleLine& line) {
    // This runs under the ring's lock and then takes mu. WaitFor must therefore never call into
    // the ring while it holds mu, or the two could deadlock.
    std::lock_guard lock(state->mu);
    state->lines.push_back(line.text);
    if (state->lines.size() > kKeptLines) state->lines.pop_front();
    state->cv.notify_all();
  });
}

RingWatcher::~RingWatcher() { subscription_.reset(); }

Error RingWatcher::WaitFor(const Context& ctx, const RE2& pattern) {
  // The host gave no subscription because there is no ring, so no line could ever arrive.
  if (!subscription_) return kErrNoConsoleAttached;
  std::unique_lock lock(state_->mu);
  // The predicate runs with mu held, first on the lines already queued, so an answer that came
  // before this call still counts. Lines behind the match stay queued for the next WaitFor.
  const bool found = ctx.Wait(state_->cv, lock, [&] {
    // Lines looked at once are dropped: they never match later either.
    while (!state_->lines.empty()) {
      const bool match = RE2::PartialMatch(state_->lines.front(), pattern);
      state_->lines.pop_front();
      if (match) return true;
    }
    return false;
  });
  // Without a match, the context's own error tells why the wait ended.
  return found ? Error() : ctx.err();
}

// --- The flow ------------------------------------------------------------------

struct BackupFlow::Task {
  MountedServer mounted;
  backup::Request request;
  // request.commands and request.console point at these two, so both must live until BackupServer
  // returns. They stay null when the server is stopped or no quiesce is asked for.
  std::unique_ptr<StdinCommandSurface> sender;
  std::unique_ptr<RingWatcher> watcher;
};

// logger_ reads options_, which works because options_ is declared, and so initialised, before it.
BackupFlow::BackupFlow(BackupHost& host, BackupFlowOptions options)
    : host_(host), options_(std::move(options)), logger_(options_.logger.value_or(log::DefaultLogger())) {
  if (!options_.load_recipe) {
    options_.load_recipe = [](std::string_view game_id) { return catalog::LoadEmbeddedRecipe(game_id); };
  }
}

BackupFlow::~BackupFlow() {
  // Declared outside the lock's scope, so the join happens with mu_ released and while the members
  // the task uses still exist.
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(thread_);
  }
  // jthread's destructor requests a stop and joins.
}

// Built per operation, so changed settings apply to the next one. The progress callback holds
// `this`, so the engine must not outlive the flow. configure_engine comes last and can override
// everything set before it.
backup::Engine BackupFlow::MakeEngine() const {
  backup::Engine engine;
  engine.dir = host_.BackupsDir();
  engine.logger = logger_;
  engine.on_progress = [this](const backup::Progress& p) { EmitProgress(p); };
  const BackupPolicy policy = host_.Policy();
  engine.tiers = policy.tiers;
  engine.min_free_bytes = policy.min_free_bytes;
  if (options_.configure_engine) options_.configure_engine(engine);
  return engine;
}

void BackupFlow::EmitProgress(const backup::Progress& p) const {
  host_.Emit(kProgressEvent, ProgressPayload(p));
}

// The host's slot does the excluding; active_ only tells which error to give when the slot is
// taken.
Error BackupFlow::BeginOperation(std::string_view what) {
  if (host_.TryBeginOperation(what)) {
    active_ = true;
    return {};
  }
  return active_ ? kErrBackupInProgress : kErrInstallInProgress;
}

void BackupFlow::EndOperation() {
  // Cleared before the slot is given back. In the other order, a new operation could take the slot
  // and set active_, only to have it cleared here.
  active_ = false;
  host_.EndOperation();
}

backup::Request BackupFlow::BuildRequest(const MountedServer& mounted, bool running,
                                         const std::optional<recipespec::Recipe>& recipe) const {
  backup::Request req;
  req.server_id = mounted.record.server_id;
  req.server_dir = mounted.record.server_dir;
  req.recipe_id = mounted.record.game_id;
  req.recipe_version = mounted.record.version;
  req.agent_version = options_.agent_version;
  if (recipe && recipe->backup) {
    req.paths = recipe->backup->paths;
    req.exclude = recipe->backup->exclude;
  } else {
    // Without a recipe, or with one that has no backup section, only "world" is archived and
    // nothing is excluded.
    req.paths = {"world"};
  }
  req.running = running;
  return req;
}

// Refusals that come before BeginOperation leave the slot alone; a failure after it must call
// EndOperation. On success the slot stays held, and RunBackup gives it back.
Result<std::shared_ptr<BackupFlow::Task>> BackupFlow::PrepareBackup() {
  std::optional<MountedServer> mounted = host_.Mounted();
  if (!mounted) return kErrNoServerConfigured;
  // The word says "stopping" for a moment after the process has ended; the
  // supervisor knows whether it still runs.
  if (mounted->state == supervisor::State::kStopping && host_.IsServerRunning()) return kErrServerStopping;
  HV_TRY(BeginOperation("backup"));

  // The engine pauses saves only through a live process: the state word,
  // and the supervisor's own answer for a process the word no longer shows
  // (a ready time-out, a pending restart).
  const bool running = supervisor::IsRunning(mounted->state) || host_.IsServerRunning();
  std::optional<recipespec::Recipe> recipe;
  // A recipe that fails to load is no error: the backup falls back to the default path and, even
  // on a running server, to no quiesce.
  if (auto r = options_.load_recipe(mounted->record.game_id); r.ok()) recipe = std::move(r).value();

  auto task = std::make_shared<Task>();
  task->request = BuildRequest(*mounted, running, recipe);
  // A stopped server needs no pause, so a bad flushed_signal in its recipe does not block the
  // backup.
  if (running) {
    auto quiesce = CompileQuiesce(recipe ? recipe->backup : std::nullopt);
    if (!quiesce.ok()) {
      EndOperation();
      return quiesce.error();
    }
    task->request.quiesce = std::move(quiesce).value();
    if (task->request.quiesce) {
      task->sender = std::make_unique<StdinCommandSurface>(host_);
      // Subscribed before the engine sends its first command, so even an immediate answer is seen.
      task->watcher = std::make_unique<RingWatcher>(host_);
      task->request.commands = task->sender.get();
      task->request.console = task->watcher.get();
    }
  }
  // Moved last, because BuildRequest still reads it above.
  task->mounted = std::move(*mounted);
  return task;
}

Error BackupFlow::CreateBackup() {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Task> task, PrepareBackup());
  // A short task can free the slot before thread_ is assigned, letting a second call reach this
  // point; mu_ keeps the two from touching thread_ together.
  std::lock_guard lock(mu_);
  // The previous task has left the gate, so its thread is at its end.
  if (thread_.joinable()) thread_.join();
  // The thread shares ownership of the task, which outlives this call. The stop requested by the
  // destructor reaches the engine as a cancelled ctx.
  thread_ = std::jthread([this, task](std::stop_token stop) {
    auto [ctx, cancel] = Context().WithStopToken(stop);
    (void)RunBackup(ctx, task);
    cancel();
  });
  return {};
}

// Only ctx can cancel this one: the destructor waits for thread_ alone, so the caller must keep
// the flow alive until it returns.
Error BackupFlow::ScheduledBackup(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Task> task, PrepareBackup());
  task->request.skip_unchanged = true;
  return RunBackup(ctx, std::move(task));
}

// Expects the slot to be held already, and gives it back on all three outcomes: skipped, failed
// and complete.
Error BackupFlow::RunBackup(const Context& ctx, std::shared_ptr<Task> task) {
  if (task->request.running) {
    host_.PushConsole(console::Kind::kSys, "[Agent] Backing up the world (saves pause for a few seconds)…");
  }
  const backup::Engine engine = MakeEngine();
  Result<backup::BackupResult> res = engine.BackupServer(ctx, task->request);
  // The adapters go before the gate opens: no late line reaches a watcher
  // of a finished backup.
  task->watcher.reset();
  // Tested before the general failure: an unchanged world is logged as information and sends no
  // "failed" event, though the caller still gets the error.
  if (!res.ok() && res.error().Is(backup::kErrUnchanged)) {
    logger_.Info("scheduled backup skipped", {{"server", task->request.server_id}, {"err", res.error()}});
    std::string why = res.error().message();
    // Drops the 8 characters of the prefix, since the console line already says it is about a
    // backup.
    if (why.starts_with("backup: ")) why.erase(0, 8);
    host_.PushConsole(console::Kind::kSys, "[Agent] Scheduled backup skipped: " + why);
  } else if (!res.ok()) {
    logger_.Error("backup failed", {{"server", task->request.server_id}, {"err", res.error()}});
    host_.PushConsole(console::Kind::kWarn, "[Agent] Backup failed: " + res.error().message());
    EmitProgress(backup::Progress{"failed", 0, res.error().message()});
  } else {
    host_.PushConsole(console::Kind::kOk,
                      fmt::format("[Agent] Backup complete: {} ({} files, {})", res->file.filename().string(),
                                  res->manifest.files.size(), HumanBytes(res->manifest.archive_bytes)));
  }
  // Released after the notes, so the next operation's lines cannot come before this outcome.
  EndOperation();
  return res.ok() ? Error() : res.error();
}

Error BackupFlow::RestoreBackup(const Context& ctx, std::string_view file) {
  std::optional<MountedServer> mounted = host_.Mounted();
  if (!mounted) return kErrNoServerConfigured;
  // A live process or a pending restart, as the supervisor sees it (the
  // word may say "stopped" after a ready time-out, or still "stopping" once
  // the process has ended); "starting" and "online" refuse in any case.
  if (supervisor::IsRunning(mounted->state) || host_.IsServerRunning()) return backup::kErrServerRunning;
  // Checked before the slot is taken, so a bad name needs no EndOperation.
  HV_TRY(CheckBackupFileName(file));
  HV_TRY(BeginOperation("restore"));

  const std::string name(file);
  const backup::Engine engine = MakeEngine();
  // Asked again by the engine right before the live files move aside.
  Error e = engine.RestoreBackup(ctx, mounted->record.server_id, mounted->record.server_dir, name,
                                 [this] { return host_.IsServerRunning(); });
  // The engine's error goes to the log, to the page and to the caller, and the slot is freed on
  // this path too.
  if (e) {
    logger_.Error("restore failed", {{"server", mounted->record.server_id}, {"file", name}, {"err", e}});
    EmitProgress(backup::Progress{"failed", 0, e.message()});
    EndOperation();
    return e;
  }
  host_.PushConsole(console::Kind::kOk,
                    "[Agent] Restored " + name + ". Your previous world is kept for undo.");
  EndOperation();
  return {};
}

// Takes no slot, so the page can list archives while a backup or restore runs.
Result<std::vector<BackupInfo>> BackupFlow::ListBackups() {
  std::optional<MountedServer> mounted = host_.Mounted();
  if (!mounted) return std::vector<BackupInfo>();
  HV_ASSIGN_OR_RETURN(std::vector<backup::Info> infos, MakeEngine().List(mounted->record.server_id));
  std::vector<BackupInfo> out;
  out.reserve(infos.size());
  for (const backup::Info& info : infos) out.push_back(BackupInfoFromEngine(info));
  return out;
}

}  // namespace hv::ui
