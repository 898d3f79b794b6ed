// The agent service: construction, restore at start, mounting, the state
// word, the snapshot, start and stop, and the Commander.
#include "ui/service.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "backup/backup.h"
#include "core/file.h"
#include "core/format.h"
#include "core/utf8.h"
#include "devicelink/token_file.h"
#include "platform/paths.h"
#include "ui/console_commands.h"
#include "ui/internal/service_mount.h"

namespace hv::ui {

const Error kErrNotConfigured("ui: not configured");
// Attached as the cause of both refusals in TryBeginOperation, while the message itself names the
// operation that is running.
const Error kErrServerBusy("ui: server busy");

namespace {

using Json = nlohmann::json;
using Ojson = nlohmann::ordered_json;

// Looked for beside the config file, and read only when the store yields no record.
constexpr std::string_view kLegacyRecordFile = "ui-server.json";
constexpr std::string_view kStoreDirName = "serverstate";

// A player's row is chosen by name hash modulo the number of rows, so adding, removing or
// reordering rows changes the colours of existing players.
constexpr std::array<std::array<std::string_view, 2>, 6> kPlayerColors = {{
    {"#4f7cff", "#dbe4ff"},
    {"#22c55e", "#dcfce7"},
    {"#f59e0b", "#fef3c7"},
    {"#ec4899", "#fce7f3"},
    {"#8b5cf6", "#ede9fe"},
    {"#14b8a6", "#ccfbf1"},
}};

// Strings pass through here before they enter JSON, because nlohmann's dump() throws by default on
// invalid UTF-8. One bad byte in a player or world name would otherwise lose the whole payload.
std::string ValidText(std::string_view s) { return ValidUtf8(s) ? std::string(s) : ToValidUtf8(s); }

// The operating system's identity of a process, when it tells one.
std::optional<supervisor::Identity> IdentityOf(const std::shared_ptr<supervisor::Process>& proc) {
  const auto* ident = dynamic_cast<const supervisor::ProcessIdentity*>(proc.get());
  if (ident == nullptr) return std::nullopt;
  return ident->OSIdentity();
}

// Used both for the supervisor's spec and for StopDeadline, so the time allowed for a stop is
// computed from the same steps the supervisor is given.
std::vector<supervisor::StopStep> LadderOf(const serverstate::Record& record) {
  std::vector<supervisor::StopStep> ladder;
  ladder.reserve(record.stop.size());
  for (const auto& step : record.stop) {
    ladder.push_back(supervisor::StopStep{supervisor::ParseStopKind(step.kind), step.command,
                                          std::chrono::seconds(step.timeout_s)});
  }
  return ladder;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and rules.

Ojson ToJson(const PlayerInfo& player) {
  Ojson j = Ojson::object();
  j["name"] = ValidText(player.name);
  j["pingMs"] = player.ping_ms;
  j["colors"] = Ojson::array({player.colors[0], player.colors[1]});
  return j;
}

Ojson ToJson(const ServerSnapshot& s) {
  Ojson j = Ojson::object();
  j["serverId"] = ValidText(s.server_id);
  j["worldName"] = ValidText(s.world_name);
  Ojson game = catalog::ToJson(s.game);
  if (!s.game_known) game["art"] = Ojson::array();
  j["game"] = std::move(game);
  j["gameLabel"] = ValidText(s.game_label);
  j["state"] = s.state;
  j["address"] = ValidText(s.address);
  Ojson players = Ojson::array();
  for (const auto& p : s.players) players.push_back(ToJson(p));
  j["players"] = std::move(players);
  j["playerCount"] = s.player_count;
  j["maxPlayers"] = s.max_players;
  j["autoRestart"] = true;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  const double used_gb = static_cast<double>(s.ram_used_bytes) / kGiB;
  j["cpuPct"] = static_cast<int64_t>(std::lround(std::clamp(s.cpu_pct, 0.0, 100.0)));
  j["ramUsedGb"] = std::round(used_gb * 100) / 100;
  j["ramCapGb"] = s.ram_cap_gb;
  j["ramPct"] = s.ram_cap_gb > 0
                    ? static_cast<int64_t>(std::lround(std::clamp(used_gb / s.ram_cap_gb * 100, 0.0, 100.0)))
                    : 0;
  j["relayUsedGb"] = 0;
  j["relayCapGb"] = 100;
  j["relayPct"] = 0;
  return j;
}

// The "srv-" prefix is dropped to form the host label: the id "srv-ab12" gives an address that
// starts with "ab12.usc1.", and an id without the prefix is used whole.
std::string ConnectAddress(std::string_view server_id, std::string_view domain) {
  std::string_view name = server_id;
  if (name.size() >= 4 && name.starts_with("srv-")) name.remove_prefix(4);
  return fmt::format("{}.usc1.{}:25565", name, domain);
}

// Each byte is added to 31 times the hash so far, wrapping modulo 2^32. Reading the bytes as
// unsigned keeps non-ASCII names from depending on whether char is signed. For "ab" it is 97 * 31
// + 98 = 3105, and an empty name gives 0.
uint32_t PlayerNameHash(std::string_view name) {
  uint32_t hash = 0;
  for (unsigned char c : name) hash = hash * 31u + c;
  return hash;
}

// The same name gets the same pair every time, with nothing stored. "ab" hashes to 3105, and 3105
// % 6 = 3 picks the fourth row.
std::array<std::string, 2> PlayerColors(std::string_view name) {
  const auto& row = kPlayerColors[PlayerNameHash(name) % kPlayerColors.size()];
  return {std::string(row[0]), std::string(row[1])};
}

// The supervisor may use up every step's full timeout, so the deadline is their sum plus the
// grace. Steps of 30 s and 10 s with a grace of 5 s give 45 s, and an empty ladder leaves only the
// grace.
std::chrono::nanoseconds StopDeadline(const serverstate::Record& record, std::chrono::nanoseconds grace) {
  std::chrono::nanoseconds deadline = grace;
  for (const auto& step : LadderOf(record)) deadline += step.timeout;
  return deadline;
}

// The lease already held is released before the new one is taken over. The self check keeps an
// assignment to itself from giving up its own lease.
OperationLease& OperationLease::operator=(OperationLease&& other) noexcept {
  if (this != &other) {
    Release();
    release_ = std::move(other.release_);
    // A moved-from std::function is left in an unspecified state, so it is cleared by hand.
    // Otherwise the source could release the operation a second time.
    other.release_ = nullptr;
  }
  return *this;
}

void OperationLease::Release() {
  if (release_) {
    // The callback is moved out and the member cleared before the call, so repeated or nested
    // calls find nothing to run and the release happens at most once.
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

// ---------------------------------------------------------------------------
// Construction.

namespace {

log::Logger LoggerOf(const ServiceOptions& o) { return o.logger ? *o.logger : log::DefaultLogger(); }

// This path also decides where the record store and the legacy file live, since both are derived
// from its parent folder.
std::filesystem::path ConfigPathOf(const ServiceOptions& o) {
  return o.config_path.empty() ? settings::DefaultUIConfigPath() : o.config_path;
}

// The server's figures are read often only while a page shows them, unless
// the options say otherwise.
UsageSamplerOptions WatchedByThePage(UsageSamplerOptions o, std::function<bool()> page_listens) {
  if (!o.watched) o.watched = std::move(page_listens);
  return o;
}

}  // namespace

AgentService::AgentService(ServiceOptions o)
    : logger_(LoggerOf(o)),
      version_(std::move(o.version)),
      cfg_(std::make_unique<settings::UiConfig>(ConfigPathOf(o), logger_)),
      emit_(std::move(o.emit)),
      page_listens_(std::move(o.page_listens)),
      open_url_(std::move(o.open_url)),
      installer_(o.installer ? std::move(o.installer)
                             : std::make_shared<const recipes::Engine>(recipes::NewEngine())),
      launcher_(o.launcher ? std::move(o.launcher)
                           : std::make_shared<supervisor::ExecLauncher>(
                                 supervisor::ExecLauncher::Options{.new_session = true})),
      query_(o.process_query ? std::move(o.process_query) : supervisor::SystemProcessQuery()),
      reattacher_(o.reattacher ? std::move(o.reattacher) : supervisor::SystemReattacher()),
      supervisor_clock_(std::move(o.supervisor_clock)),
      supervisor_scheduler_(std::move(o.supervisor_scheduler)),
      registry_(o.registry ? o.registry : &agentctrl::Process()),
      linked_(o.linked ? std::move(o.linked) : [] { return devicelink::LoadToken().ok(); }),
      game_domain_(o.game_domain.empty() ? std::string(kDefaultGameDomain) : std::move(o.game_domain)),
      ready_timeout_(o.ready_timeout),
      remount_stop_timeout_(o.remount_stop_timeout),
      stop_grace_(o.stop_grace),
      console_now_(std::move(o.console_now)),
      store_(cfg_->Path().parent_path() / kStoreDirName),
      legacy_path_(cfg_->Path().parent_path() / kLegacyRecordFile),
      log_drain_(
          // The batch is kept from call to call (only the drain's thread
          // calls), so that its buffer is not allocated again for each.
          [registry = registry_, batch = agentctrl::LogBatch{}](
              const std::string& server_id, uint64_t first_seq, std::span<console::LogLine> lines) mutable {
            batch.server_id = server_id;
            batch.first_seq = first_seq;
            batch.lines.clear();
            for (auto& l : lines) batch.lines.push_back({l.at, std::move(l.level), std::move(l.text)});
            registry->SendLogs(batch);
            batch.lines.clear();
          },
          console::LogDrain::Options{.flush_every = o.log_flush_every}),
      poller_(*this, std::move(o.player_poll)),
      usage_sampler_(WatchedByThePage(std::move(o.usage), [this] { return PageListens(); })) {
  std::tie(life_, end_life_) = Context().WithCancel();
  StartFlows(o);
  // Records and settings whose writes an agent that died cut short.
  RemoveStaleTempSiblings(store_.Dir());
  RemoveStaleTempSiblings(cfg_->Path().parent_path());
  RestoreServer();
  StartBackups(o.watch.now);
  StartWatch(std::move(o.watch));
}

AgentService::~AgentService() {
  // The watch first (it starts backups and restarts), then a running backup
  // task (its saves resumed), before anything they use.
  watch_.reset();
  backups_.reset();
  end_life_();
  WaitForInstall();
  poller_.Stop();
  usage_sampler_.Stop();
  std::shared_ptr<Mount> mount;
  {
    std::lock_guard lock(mu_);
    mount = std::move(mount_);
    mount_id_ = 0;  // its late console lines and events find no mount
  }
  if (mount) ReleaseMount(std::move(mount));
  log_drain_.Close();
}

// ---------------------------------------------------------------------------
// Restore at start.

void AgentService::RestoreServer() {
  std::optional<serverstate::Record> record = LoadPersistedRecord();
  if (!record) return;
  StopServersOfOtherRecords(record->server_id);
  if (Error e = MountServer(*record)) {
    logger_.Error("ui: restore server failed", {{"err", e}});
    return;
  }
  AdoptOrRecover(CurrentMount());
}

std::optional<serverstate::Record> AgentService::LoadPersistedRecord() {
  // The store takes precedence and only its first record is used. An empty or unreadable store
  // falls through to the legacy file.
  auto list = store_.List();
  if (!list.ok()) {
    logger_.Warn("ui: server records unreadable", {{"err", list.error()}});
  } else if (!list->empty()) {
    return list->front();
  }

  auto text = ReadFile(legacy_path_);
  if (!text.ok()) return std::nullopt;
  auto record = serverstate::DecodeRecord(*text);
  if (!record.ok() || record->server_id.empty()) {
    logger_.Warn("ui: legacy server record unreadable, ignoring", {{"err", record.error()}});
    return std::nullopt;
  }
  // Forced to "stopped" so that a pid in the legacy file is never adopted: AdoptOrRecover sees a
  // state that is not running and clears the identity instead.
  record->last_state = std::string(supervisor::StateWord(supervisor::State::kStopped));
  // The old file is renamed only after the store has accepted the record. If the save fails, the
  // file stays for another try at the next start, and the record is still used for this run.
  if (Error e = store_.Save(*record)) {
    logger_.Warn("ui: legacy record migration failed", {{"err", e}});
  } else {
    std::error_code ec;
    std::filesystem::rename(legacy_path_, std::filesystem::path(legacy_path_.string() + ".migrated"), ec);
    logger_.Info("ui: migrated ui-server.json into the serverstate store", {{"server", record->server_id}});
  }
  return *record;
}

void AgentService::AdoptOrRecover(const std::shared_ptr<Mount>& mount) {
  if (!mount) return;
  serverstate::Record record;
  {
    std::lock_guard lock(mu_);
    record = mount->record;
  }
  if (record.pid == 0) return;
  const std::optional<supervisor::State> last_state = supervisor::ParseState(record.last_state);
  const bool was_running =
      last_state == supervisor::State::kStarting || last_state == supervisor::State::kOnline;
  // The record names a process whatever its word says when the agent died
  // between a launch and the word (a restart after a crash, a stop that
  // had not finished): a process that is still the recorded one is taken
  // back all the same, never left running unsupervised.
  if (!was_running && !RecordedProcessRuns(record)) {
    ClearRuntimeIdentity();
    return;
  }
  supervisor::Identity identity{record.pid, record.process_created_at, record.process_exe};
  auto adoption =
      mount->sup->Adopt(record.server_id, identity, was_running ? *last_state : supervisor::State::kStarting);
  if (!adoption.ok()) {
    logger_.Error("ui: server adoption failed",
                  {{"server", record.server_id}, {"pid", record.pid}, {"err", adoption.error()}});
    return;
  }
  if (adoption->adopted) {
    mount->tracking->SetCurrent(adoption->process);
    logger_.Info("ui: adopted running server process", {{"server", record.server_id}, {"pid", record.pid}});
    // The same process (pid and creation time) that has replaced its
    // program since it was recorded, as a start script that execs the
    // server does; the record follows with the adoption's state.
    if (auto now = IdentityOf(adoption->process); now && !supervisor::SameExe(now->exe, record.process_exe)) {
      logger_.Info("ui: adopted server process runs another program than recorded",
                   {{"server", record.server_id},
                    {"pid", record.pid},
                    {"exe", now->exe},
                    {"recorded", record.process_exe}});
    }
    PushConsole(console::Kind::kSys,
                fmt::format("[Agent] Reconnected to your running server (pid {}). Console history and "
                            "commands are unavailable until the next restart.",
                            record.pid));
    // A stop that the previous agent had begun is finished.
    if (last_state == supervisor::State::kStopping) {
      logger_.Info("ui: finishing the stop the previous agent began", {{"server", record.server_id}});
      if (Error e = StopServer()) logger_.Warn("ui: stop of the adopted server failed", {{"err", e}});
    }
    return;
  }
  logger_.Warn("ui: server did not survive the agent restart; crash policy applied",
               {{"server", record.server_id}, {"pid", record.pid}});
}

void AgentService::StopServersOfOtherRecords(std::string_view mounted_id) {
  auto list = store_.List();
  if (!list.ok()) return;
  for (const serverstate::Record& other : *list) {
    // An agent that died while an install replaced this server: the remount
    // would have stopped it.
    if (other.server_id == mounted_id || !RecordedProcessRuns(other)) continue;
    auto proc = reattacher_->Reattach({other.pid, other.process_created_at, other.process_exe});
    if (!proc.ok()) {
      logger_.Warn("ui: replaced server not stopped", {{"server", other.server_id}, {"err", proc.error()}});
      continue;
    }
    auto [ctx, cancel] =
        Context().WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(remount_stop_timeout_));
    Error e = (*proc)->Kill();
    if (!e && !(*proc)->Done().Wait(ctx)) e = ctx.err();
    cancel();
    if (e) {
      logger_.Warn("ui: replaced server not stopped", {{"server", other.server_id}, {"err", e}});
      continue;
    }
    logger_.Info("ui: stopped the server an interrupted install replaced",
                 {{"server", other.server_id}, {"pid", other.pid}});
    if (Error d = store_.Delete(other.server_id))
      logger_.Warn("ui: stale server record not deleted", {{"err", d}});
  }
}

bool AgentService::RecordedProcessRuns(const serverstate::Record& record) const {
  if (record.pid == 0) return false;
  auto found = query_->Identity(record.pid);
  return found.ok() && supervisor::SameCreationTime(found->created_at, record.process_created_at);
}

// The record is changed and copied under the lock and saved after it is dropped, so disk writes do
// not hold up other users of mu_.
void AgentService::ClearRuntimeIdentity() {
  serverstate::Record copy;
  {
    std::lock_guard lock(mu_);
    if (!mount_) return;
    mount_->record.pid = 0;
    mount_->record.process_created_at = {};
    mount_->record.process_exe.clear();
    copy = mount_->record;
  }
  if (Error e = store_.Save(copy)) logger_.Warn("ui: server record save failed", {{"err", e}});
}

Error AgentService::TidyServer(const serverstate::Record& record) {
  if (record.server_dir.empty()) return Error();
  // Archives that backups cut short left: no backup runs now.
  backup::Engine backups;
  backups.dir = cfg_->BackupsDir();
  backup::RemoveStaleArchiveTemps(backups.ServerBackupDir(record.server_id));
  // A live server's files are never touched under it.
  if (RecordedProcessRuns(record)) return Error();
  RemoveStaleTempSiblings(record.server_dir);
  Error e = backup::RecoverInterruptedRestore(record.server_dir, logger_);
  if (!e) return Error();
  logger_.Error("ui: interrupted restore not rolled back", {{"server", record.server_id}, {"err", e}});
  PushConsole(console::Kind::kWarn,
              "[Agent] An interrupted restore could not be rolled back, so the server will not start: " +
                  e.message());
  return e;
}

// ---------------------------------------------------------------------------
// Mounting.

void AgentService::ReleaseMount(std::shared_ptr<Mount> mount) {
  // The event loop ends here, on this thread, so that it never holds the
  // last reference itself. Called without the service lock: the loop and
  // the ring's callback may be waiting for it.
  mount->drain.request_stop();
  // A mount whose event loop was never started holds an empty jthread, which is not joinable.
  if (mount->drain.joinable()) mount->drain.join();
  mount.reset();
}

// Returns a shared reference, so the caller can use the supervisor, ring and tracker without the
// lock even if another thread swaps the mount meanwhile.
std::shared_ptr<AgentService::Mount> AgentService::CurrentMount() const {
  std::lock_guard lock(mu_);
  return mount_;
}

Error AgentService::MountServer(const serverstate::Record& record) {
  StopPlayerPoll();
  StopUsageSampler();

  auto mount = std::make_shared<Mount>();
  mount->record = record;
  if (!record.ready_pattern.empty()) {
    auto re = std::make_unique<RE2>(record.ready_pattern, RE2::Quiet);
    if (re->ok()) {
      mount->ready = std::move(re);
    } else {
      logger_.Warn("ui: bad ready pattern, online detection disabled", {{"err", re->error()}});
    }
  }
  mount->id = ++last_mount_id_;
  mount->tracking = std::make_shared<TrackingLauncher>(
      launcher_, [this, id = mount->id](const supervisor::Identity& identity) { RecordLaunch(id, identity); },
      [this, id = mount->id](int64_t pid) { UnrecordLaunch(id, pid); });
  supervisor::Supervisor::Options sup_options;
  sup_options.launcher = mount->tracking;
  sup_options.query = query_;
  sup_options.reattacher = reattacher_;
  sup_options.clock = supervisor_clock_;
  sup_options.scheduler = supervisor_scheduler_;
  mount->sup = std::make_shared<supervisor::Supervisor>(std::move(sup_options));
  mount->online = std::make_shared<OnlineSignal>();
  // The ring's callback names its mount by number and holds nothing of it,
  // so a mount is only ever let go by the thread that retires it.
  mount->ring = std::make_shared<console::ConsoleRing>(
      [this, id = mount->id, ready = mount->ready](const console::ConsoleLine& line) {
        OnConsoleLine(id, ready.get(), line);
      },
      console_now_);

  supervisor::Spec spec;
  spec.server_id = record.server_id;
  spec.dir = record.server_dir;
  spec.exe = record.exe;
  spec.args = record.args;
  spec.env = record.env;
  spec.stop = LadderOf(record);
  spec.autostart = false;
  // The ring outlives every process that writes into it.
  spec.console_writer = [ring = mount->ring](std::string_view bytes) { ring->Write(bytes); };
  if (auto added = mount->sup->Add(std::move(spec)); !added.ok()) return added.error();

  // Detached first: from here on nothing of the old server (its events, its
  // console lines, its polls) can touch the service or its record.
  std::shared_ptr<Mount> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(mount_);
    mount_ = mount;
    mount_id_ = mount->id;
    state_ = supervisor::State::kStopped;
  }
  if (old) {
    // A reinstall of the running server carried its process over in the
    // record (see RunInstall); once that process is gone, nothing runs.
    const bool carried = record.pid != 0 && old->record.pid == record.pid;
    if (RetireMount(std::move(old), record.server_id) && carried) ClearRuntimeIdentity();
  }
  // Before anything can start the server (the install that mounts it holds
  // the operation gate; at construction nothing else runs yet).
  (void)TidyServer(record);

  // The loop holds the mount by address: the mount joins it when destroyed.
  mount->drain =
      std::jthread([this, raw = mount.get()](std::stop_token stop) { DrainSupervisor(stop, raw); });
  EmitServerUpdate();
  return Error();
}

bool AgentService::RetireMount(std::shared_ptr<Mount> old, std::string_view new_server_id) {
  const std::string old_id = old->record.server_id;  // the old mount's record no longer changes
  auto proc = old->tracking->Current();
  auto [ctx, cancel] =
      Context().WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(remount_stop_timeout_));
  (void)old->sup->Stop(ctx, old_id);
  const bool ended = !proc || proc->Done().Wait(ctx);
  cancel();
  if (old_id != new_server_id) {
    // After a save of the old record that was under way when the mount was
    // detached, which would otherwise bring the record back; no save of it
    // can begin any more.
    std::lock_guard order(state_order_mu_);
    if (Error e = store_.Delete(old_id)) logger_.Warn("ui: stale server record not deleted", {{"err", e}});
  }
  ReleaseMount(std::move(old));
  return ended;
}

// ---------------------------------------------------------------------------
// Console lines and supervisor events.

void AgentService::OnConsoleLine(uint64_t mount_id, const RE2* ready, const console::ConsoleLine& line) {
  std::string server_id;
  {
    std::lock_guard lock(mu_);
    if (mount_id_ != mount_id) return;  // a detached server's late output
    server_id = mount_->record.server_id;
  }
  // Text from the server reaches JSON only as valid UTF-8; a line that is
  // already valid (nearly all) is passed on as it is.
  console::ConsoleLine repaired;
  const console::ConsoleLine* clean = &line;
  if (!ValidUtf8(line.text)) {
    repaired = line;
    repaired.text = ToValidUtf8(line.text);
    clean = &repaired;
  }
  if (PageListens()) Emit(kEventConsoleLine, Ojson(console::ToJson(*clean)));
  log_drain_.Push(server_id, *clean);
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& [id, listener] : listeners_) listener(*clean);
  }
  if (ready == nullptr || !RE2::PartialMatch(line.text, *ready)) return;
  {
    std::lock_guard lock(mu_);
    if (mount_id_ != mount_id) return;
    if (state_ != supervisor::State::kStarting) {
      const uint64_t launch = mount_->tracking->Launches();
      if (launch != 0 && launch != mount_->starting_launch) mount_->early_ready = launch;
      return;
    }
  }
  MarkOnline(mount_id);
}

// Only the change from starting to online closes the signal. A second matching line finds another
// state, UpdateState returns false, and nothing is announced twice.
void AgentService::MarkOnline(uint64_t mount_id) {
  std::shared_ptr<OnlineSignal> online;
  {
    std::lock_guard lock(mu_);
    if (mount_id_ != mount_id) return;
    online = mount_->online;
  }
  if (UpdateState(mount_id, supervisor::State::kOnline, nullptr, supervisor::State::kStarting)) {
    online->Close();
  }
}

void AgentService::DrainSupervisor(std::stop_token stop, Mount* mount) {
  // Ties the wait in Pop to the thread's stop token, so the request_stop in ReleaseMount wakes a
  // loop that is waiting for an event.
  auto [ctx, cancel] = Context().WithStopToken(stop);
  for (;;) {
    std::optional<supervisor::Event> event = mount->sup->Events().Pop(ctx);
    if (!event) break;
    {
      std::lock_guard lock(mu_);
      // Another mount has taken over, so the remaining events of this one must not reach the
      // record or the page.
      if (mount_id_ != mount->id) break;
    }
    logger_.Info("server state", {{"server", event->server_id},
                                  {"state", supervisor::StateWord(event->state)},
                                  {"detail", event->detail}});
    if (!event->detail.empty() &&
        (event->state == supervisor::State::kCrashed || event->state == supervisor::State::kCrashLooping)) {
      PushConsole(console::Kind::kWarn, "[Agent] " + event->detail);
    }
    if (!UpdateState(mount->id, event->state, &*event, std::nullopt)) continue;
    if (event->state == supervisor::State::kStarting) {
      bool ready_already = false;
      {
        std::lock_guard lock(mu_);
        // Records which run this "starting" belongs to. A ready line remembered for the same run
        // takes effect now; one from another run is discarded, and clearing the mark keeps it from
        // counting for a later start.
        mount->starting_launch = mount->tracking->Launches();
        ready_already = mount->early_ready != 0 && mount->early_ready == mount->starting_launch;
        mount->early_ready = 0;
      }
      if (ready_already) MarkOnline(mount->id);
    }
  }
  cancel();
}

void AgentService::ApplyRuntimeIdentityLocked(const supervisor::Event& event) {
  if (!mount_ || mount_->record.server_id != event.server_id) return;
  serverstate::Record& r = mount_->record;
  if (supervisor::IsRunning(event.state)) {
    if (!event.identity) return;
    if (event.identity->pid != r.pid) r.started_at = event.at;
    r.pid = event.identity->pid;
    r.process_created_at = event.identity->created_at;
    r.process_exe = event.identity->exe;
  } else if (event.state == supervisor::State::kStopped || event.state == supervisor::State::kCrashed ||
             event.state == supervisor::State::kCrashLooping) {
    // The end of the recorded process only: a restart may already have
    // recorded the next one when a late event of the last one comes in.
    if (event.identity && event.identity->pid != r.pid) return;
    r.pid = 0;
    r.process_created_at = {};
    r.process_exe.clear();
  }
}

void AgentService::RecordLaunch(uint64_t mount_id, const supervisor::Identity& identity) {
  std::lock_guard order(state_order_mu_);
  serverstate::Record copy;
  {
    std::lock_guard lock(mu_);
    if (mount_id_ != mount_id) return;
    serverstate::Record& r = mount_->record;
    r.pid = identity.pid;
    r.process_created_at = identity.created_at;
    r.process_exe.clear();  // the program's image is known once it runs
    r.started_at = supervisor_clock_ ? supervisor_clock_() : std::chrono::system_clock::now();
    r.last_state = std::string(supervisor::StateWord(supervisor::State::kStarting));
    copy = r;
  }
  if (Error e = store_.Save(copy)) logger_.Warn("ui: server record save failed", {{"err", e}});
}

void AgentService::UnrecordLaunch(uint64_t mount_id, int64_t pid) {
  std::lock_guard order(state_order_mu_);
  serverstate::Record copy;
  {
    std::lock_guard lock(mu_);
    if (mount_id_ != mount_id || mount_->record.pid != pid) return;
    serverstate::Record& r = mount_->record;
    r.pid = 0;
    r.process_created_at = {};
    r.process_exe.clear();
    r.last_state = std::string(supervisor::StateWord(state_));
    copy = r;
  }
  if (Error e = store_.Save(copy)) logger_.Warn("ui: server record save failed", {{"err", e}});
}

// ---------------------------------------------------------------------------
// The state word.

void AgentService::SetState(supervisor::State state) { UpdateState(0, state, nullptr, std::nullopt); }

bool AgentService::UpdateState(uint64_t mount_id, supervisor::State state, const supervisor::Event* event,
                               std::optional<supervisor::State> only_from) {
  const std::string_view word = supervisor::StateWord(state);
  // One change at a time from the word to the event, so that the store, the
  // gateway and the page see the changes in the order they were made.
  std::lock_guard order(state_order_mu_);
  // What the process runs now: a start program may have replaced itself
  // since its last event, and a later agent adopts it by what it runs.
  std::optional<supervisor::Identity> live;
  if (supervisor::IsRunning(state)) {
    if (std::shared_ptr<Mount> mount = CurrentMount(); mount && (mount_id == 0 || mount->id == mount_id)) {
      if (auto proc = mount->tracking->Current(); proc && !proc->Done().Fired()) live = IdentityOf(proc);
    }
  }
  std::optional<serverstate::Record> copy;
  {
    std::lock_guard lock(mu_);
    if (mount_id != 0 && mount_id_ != mount_id) return false;
    if (only_from && state_ != *only_from) return false;
    if (event != nullptr) ApplyRuntimeIdentityLocked(*event);
    if (live && mount_ && live->pid == mount_->record.pid && !live->exe.empty() &&
        supervisor::SameCreationTime(live->created_at, mount_->record.process_created_at)) {
      mount_->record.process_exe = live->exe;
    }
    state_ = state;
    if (mount_) {
      mount_->record.last_state = std::string(word);
      copy = mount_->record;
    }
  }
  // The poller ends before any other state is reported, so that no late
  // "online" count follows a stop.
  if (state != supervisor::State::kOnline) StopPlayerPoll();
  if (!supervisor::IsRunning(state)) StopUsageSampler();
  if (copy) {
    if (Error e = store_.Save(*copy)) logger_.Warn("ui: server record save failed", {{"err", e}});
    if (!copy->server_id.empty()) registry_->ReportState(copy->server_id, word, "", std::nullopt, "", false);
  }
  if (state == supervisor::State::kOnline) StartPlayerPoll();
  if (supervisor::IsRunning(state)) StartUsageSampler();
  EmitServerUpdate();
  return true;
}

std::string AgentService::StateWord() const {
  std::lock_guard lock(mu_);
  return std::string(supervisor::StateWord(state_));
}

// ---------------------------------------------------------------------------
// Snapshot.

std::optional<ServerSnapshot> AgentService::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

std::optional<ServerSnapshot> AgentService::SnapshotLocked() const {
  if (!mount_) return std::nullopt;
  const serverstate::Record& r = mount_->record;
  ServerSnapshot s;
  s.server_id = r.server_id;
  s.world_name = r.world_name;
  if (auto recipe = catalog::LoadEmbeddedRecipe(r.game_id); recipe.ok()) {
    s.game = catalog::GameInfoFromRecipe(*recipe);
  } else {
    s.game_known = false;
    s.game.id = r.game_id;
    s.game.name = r.game_label;
  }
  s.game_label = r.game_label;
  s.state = std::string(supervisor::StateWord(state_));
  s.address = ConnectAddress(r.server_id, game_domain_);
  for (const auto& name : player_sample_) s.players.push_back(PlayerInfo{name, 0, PlayerColors(name)});
  s.player_count = player_count_;
  s.max_players = r.max_players;
  s.ram_cap_gb = r.ram_cap_gb;
  s.cpu_pct = usage_.cpu_pct;
  s.ram_used_bytes = usage_.resident_bytes;
  return s;
}

// The snapshot is taken under mu_ but the hook is called after it is released. With no server
// mounted the payload is JSON null.
void AgentService::EmitServerUpdate() {
  std::optional<ServerSnapshot> snap = Snapshot();
  Emit(kEventServerUpdate, snap ? Ojson(ToJson(*snap)) : Ojson(nullptr));
}

std::optional<ServerSnapshot> AgentService::SubscribeServer() {
  // A page begins to look: its figures are fresh from now on, not after
  // the wait of a sampler that nobody watched.
  usage_sampler_.Wake();
  return Snapshot();
}

bool AgentService::PageListens() const { return emit_ && (!page_listens_ || page_listens_()); }

// ---------------------------------------------------------------------------
// Player polling.

void AgentService::StartPlayerPoll() {
  std::string server_id;
  std::string game_id;
  {
    std::lock_guard lock(mu_);
    // The state is checked again here because the caller does not hold mu_, and the server may
    // have been replaced in the meantime.
    if (!mount_ || state_ != supervisor::State::kOnline) return;
    server_id = mount_->record.server_id;
    game_id = mount_->record.game_id;
  }
  // A game without an embedded recipe or without a poll address is simply not polled, and its
  // count stays unknown.
  auto recipe = catalog::LoadEmbeddedRecipe(game_id);
  if (!recipe.ok()) return;
  std::optional<std::string> address = PlayerPollAddress(*recipe);
  if (!address) return;
  (void)poller_.Start(*address, server_id);
}

void AgentService::StopPlayerPoll() {
  // Stopped before the figures are cleared, and without mu_ held. In the other order, a poll still
  // under way could write its result back through ApplyPlayerStatus, which needs that lock.
  poller_.Stop();
  bool known = false;
  {
    std::lock_guard lock(mu_);
    // An update is emitted only if there was something to forget, so repeated calls while the
    // server is offline stay silent.
    known = player_count_ != -1 || !player_sample_.empty();
    player_count_ = -1;
    player_sample_.clear();
  }
  if (known) EmitServerUpdate();
}

// ---------------------------------------------------------------------------
// Processor and memory use.

void AgentService::StartUsageSampler() {
  uint64_t mount_id = 0;
  {
    std::lock_guard lock(mu_);
    if (!mount_ || !supervisor::IsRunning(state_)) return;
    mount_id = mount_id_;
  }
  usage_sampler_.Start(
      [this, mount_id]() -> int64_t {
        std::lock_guard lock(mu_);
        return mount_id_ == mount_id && mount_ ? mount_->record.pid : 0;
      },
      [this, mount_id](const ServerUsage& usage) { ApplyUsage(mount_id, usage); });
}

void AgentService::StopUsageSampler() {
  usage_sampler_.Stop();
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    shown = usage_.cpu_pct != 0 || usage_.resident_bytes != 0;
    usage_ = ServerUsage{};
  }
  if (shown) EmitServerUpdate();
}

void AgentService::ApplyUsage(uint64_t mount_id, const ServerUsage& usage) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (mount_id_ != mount_id || !supervisor::IsRunning(state_)) return;
    // What the page shows: whole percents and hundredths of a GiB.
    constexpr double kShownGiB = 1024.0 * 1024.0 * 1024.0 / 100;
    const auto shown = [&](const ServerUsage& u) {
      return std::pair{std::lround(u.cpu_pct),
                       std::lround(static_cast<double>(u.resident_bytes) / kShownGiB)};
    };
    ServerUsage next = usage;
    if (!next.cpu_known) next.cpu_pct = usage_.pid == usage.pid ? usage_.cpu_pct : 0;
    changed = shown(next) != shown(usage_);
    usage_ = next;
  }
  if (changed) EmitServerUpdate();
}

void AgentService::ApplyPlayerStatus(std::string_view server_id, const slp::Status& status) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // A status can arrive after a stop or a remount. It counts only for the mounted server and
    // only while that is online.
    if (!mount_ || mount_->record.server_id != server_id || state_ != supervisor::State::kOnline) return;
    // Compared before the assignments below, which overwrite the old values. An unchanged status
    // then causes no update to the page.
    changed = PlayerStatusChanged(player_count_, player_sample_, status);
    player_count_ = status.online;
    player_sample_ = status.players;
  }
  if (changed) EmitServerUpdate();
}

void AgentService::ReportState(const PlayerReport& report) {
  {
    std::lock_guard lock(mu_);
    // The same check as in ApplyPlayerStatus, so that a late count is not sent to the gateway for
    // a stopped or replaced server.
    if (!mount_ || mount_->record.server_id != report.server_id || state_ != supervisor::State::kOnline)
      return;
  }
  registry_->ReportState(report.server_id, report.state, report.detail, report.player_count,
                         report.count_source, report.first_player);
}

// ---------------------------------------------------------------------------
// Start, stop, restart.

Error AgentService::StartServer() {
  // A start never lands inside an install, a backup or a restore: it waits
  // for the one that runs.
  auto lease = BeginOperation(life_, "start");
  if (!lease.ok()) return lease.error();
  std::shared_ptr<Mount> mount;
  serverstate::Record record;
  {
    std::lock_guard lock(mu_);
    if (!mount_) return kErrNoServerConfigured;
    mount = mount_;
    if (mount->online->IsClosed()) mount->online = std::make_shared<OnlineSignal>();
    record = mount->record;
  }
  // A restore whose roll back failed earlier is finished first: the server
  // never runs on a half-restored world.
  if (!IsServerRunning()) {
    if (Error e = TidyServer(record)) {
      return Error::WithCause(
          "ui: not starting: an interrupted restore could not be rolled back: " + e.message(), e);
    }
  }
  return mount->sup->Start(Context(), record.server_id);
}

namespace {
// How long a restart waits for the supervisor to take in the stop.
constexpr std::chrono::seconds kRestartSettle{5};
}  // namespace

Error AgentService::StopServer() {
  std::shared_ptr<Mount> mount;
  serverstate::Record record;
  {
    std::lock_guard lock(mu_);
    if (!mount_) return kErrNoServerConfigured;
    mount = mount_;
    record = mount->record;
  }
  // One context covers both the supervisor's stop and the wait for the process to end, so the two
  // together stay within StopDeadline.
  auto [ctx, cancel] = Context().WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(StopDeadline(record, stop_grace_)));
  // Taken before the stop, so that the wait is for this process. If there is none, the
  // supervisor's answer alone decides the result.
  auto proc = mount->tracking->Current();
  Error err = mount->sup->Stop(ctx, record.server_id);
  // The stop is over when the process has ended, not when the kill was sent.
  if (!err && proc && !proc->Done().Wait(ctx)) err = ctx.err();
  cancel();
  if (err) return Wrap(err, "ui: stop: ");
  return Error();
}

Error AgentService::RestartServer() {
  // If the stop fails or runs out of time, no start is attempted, since the old process may still
  // be running.
  if (Error e = StopServer()) return e;
  // The supervisor settles on "stopped" a moment after the process ended,
  // and ignores a start while it still says "stopping": wait for the word.
  std::shared_ptr<Mount> mount;
  {
    std::lock_guard lock(mu_);
    mount = mount_;
  }
  if (mount) {
    // Looks every 10 ms for at most kRestartSettle, 5 s. When the time runs out the start is still
    // attempted, and its own error goes to the caller.
    auto [ctx, cancel] = Context().WithTimeout(kRestartSettle);
    while (mount->sup->State(mount->record.server_id) == supervisor::State::kStopping) {
      if (ctx.SleepFor(std::chrono::milliseconds(10))) break;
    }
    cancel();
  }
  return StartServer();
}

bool AgentService::IsServerRunning() const {
  std::shared_ptr<Mount> mount;
  std::string server_id;
  {
    std::lock_guard lock(mu_);
    if (!mount_) return false;
    mount = mount_;
    server_id = mount->record.server_id;
  }
  const std::optional<supervisor::State> state = mount->sup->State(server_id);
  // A restart is pending after a crash (the policy gave up: "crashlooping").
  if (state == supervisor::State::kCrashed) return true;
  if (state != supervisor::State::kStarting && state != supervisor::State::kOnline &&
      state != supervisor::State::kStopping) {
    return false;
  }
  // The supervisor's word follows the process's end a moment later.
  auto proc = mount->tracking->Current();
  // The supervisor's word alone is not enough: "online" with a process that has already ended
  // counts as not running, and so does a state with no process yet.
  return proc != nullptr && !proc->Done().Fired();
}

// ---------------------------------------------------------------------------
// Commander and the small gateway-facing methods.

std::string AgentService::CurrentServerID() {
  // An empty string means that no server is mounted; ReportServerState relies on this to send
  // nothing.
  std::lock_guard lock(mu_);
  return mount_ ? mount_->record.server_id : std::string();
}

void AgentService::ReportCurrentState() {
  std::string server_id;
  supervisor::State state = supervisor::State::kStopped;
  {
    std::lock_guard lock(mu_);
    if (!mount_) return;
    server_id = mount_->record.server_id;
    state = state_;
  }
  // Sent outside mu_ from copied values, in the same form as UpdateState uses, without a player
  // count.
  registry_->ReportState(server_id, supervisor::StateWord(state), "", std::nullopt, "", false);
}

Error AgentService::BackupServer() {
  std::function<Error()> handler;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called without it, so a long backup does not block the service and
    // may call back into it.
    handler = backup_handler_;
  }
  if (!handler) return Error("ui: backups are not available in this build");
  return handler();
}

void AgentService::SetBackupHandler(std::function<Error()> handler) {
  std::lock_guard lock(mu_);
  backup_handler_ = std::move(handler);
}

// ---------------------------------------------------------------------------
// Catalog, hardware, settings.

Result<std::vector<catalog::GameInfo>> AgentService::ListGames() { return catalog::ListGames(); }

Result<HardwareInfo> AgentService::GetHardware() { return ProbeHardware(cfg_->ServersDir()); }

settings::AgentSettings AgentService::GetSettings() {
  settings::AgentSettings s = settings::GetSettings(*cfg_, platform::HostName(), version_, linked_());
  std::function<bool()> probe;
  {
    std::lock_guard lock(mu_);
    probe = relay_probe_;
  }
  if (probe) s.relay_state = probe() ? "running" : "waiting";
  return s;
}

void AgentService::SetRelayProbe(std::function<bool()> running) {
  std::lock_guard lock(mu_);
  relay_probe_ = std::move(running);
}

Error AgentService::UpdateSettings(const Json& patch) {
  return settings::UpdateSettings(*cfg_, patch, logger_);
}

// ---------------------------------------------------------------------------
// Hooks.

void AgentService::Emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // Without a hook, events are dropped silently; the service works the same with no page attached.
  if (emit_) emit_(event, payload);
}

Error AgentService::OpenURL(std::string_view url) const {
  if (!open_url_) return kErrNotConfigured;
  return open_url_(url);
}

// Only tells the gateway. The service's own state, the saved record and the page are left
// untouched.
void AgentService::ReportServerState(std::string_view state, std::string_view detail) {
  std::string server_id = CurrentServerID();
  if (server_id.empty()) return;
  registry_->ReportState(server_id, state, detail, std::nullopt, "", false);
}

void AgentService::PushConsole(console::Kind kind, std::string_view text) {
  // The ring's callback leads to OnConsoleLine, which locks mu_, so callers must not hold that
  // lock.
  std::shared_ptr<Mount> mount = CurrentMount();
  if (mount) mount->ring->Push(kind, text);
}

std::optional<serverstate::Record> AgentService::CurrentRecord() const {
  std::lock_guard lock(mu_);
  if (!mount_) return std::nullopt;
  return mount_->record;
}

Error AgentService::WriteServerStdin(const Context& ctx, std::string_view line) {
  std::shared_ptr<Mount> mount = CurrentMount();
  if (!mount) return kErrNoServerConfigured;
  auto proc = mount->tracking->Current();
  // A missing server and a server without a live process are separate errors. The process may
  // still end after this check, in which case the result of WriteStdin is what the caller sees.
  if (!proc || proc->Done().Fired()) return kErrProcessNotRunning;
  return proc->WriteStdin(ctx, line);
}

uint64_t AgentService::AddConsoleListener(ConsoleListener listener) {
  std::lock_guard lock(listeners_mu_);
  // Ids only count up and are not reused after a removal, so an old id cannot remove a newer
  // listener.
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AgentService::RemoveConsoleListener(uint64_t id) {
  // OnConsoleLine holds this lock while it calls the listeners, so once this returns the removed
  // listener is neither running nor called again.
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(id);
}

Result<OperationLease> AgentService::TryBeginOperation(std::string_view what) {
  std::lock_guard lock(mu_);
  if (!operation_.empty()) {
    if (operation_ == "install" && what == "install") {
      return Error::WithCause("ui: an install is already in progress", kErrServerBusy);
    }
    return Error::WithCause(fmt::format("ui: server busy: {} in progress", operation_), kErrServerBusy);
  }
  return TakeOperationLocked(what);
}

Result<OperationLease> AgentService::BeginOperation(const Context& ctx, std::string_view what) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(operation_free_, lock, [this] { return operation_.empty(); })) return ctx.err();
  return TakeOperationLocked(what);
}

OperationLease AgentService::TakeOperationLocked(std::string_view what) {
  operation_ = std::string(what);
  return OperationLease([this] {
    {
      std::lock_guard inner(mu_);
      operation_.clear();
    }
    operation_free_.notify_all();
  });
}

void ServiceStartup(const std::shared_ptr<AgentService>& service) {
  // Registration needs the owning shared_ptr, which does not exist yet inside the constructor, so
  // it is a separate step after construction.
  agentctrl::Register(service);
  service->Logger().Info("ui: registered as gateway command bridge");
}

void AgentService::WaitForInstall() {
  std::jthread thread;
  {
    std::lock_guard lock(install_mu_);
    // Moved out under the lock and joined without it, so the install thread can still take
    // install_mu_ while it finishes. No stop is requested: this waits until the thread ends by
    // itself, and it must not be called from that thread.
    thread = std::move(install_thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace hv::ui
