// The agent service: the one object both faces of the agent drive. The page
// calls its methods through the page bridge and listens to its events; the
// gateway command bridge holds it as its Commander. It hosts at most one game
// server at a time (the mounted server): a persisted record, a private
// supervisor, a launcher wrapper that remembers the live process and a
// console ring.
//
//   auto service = std::make_shared<ui::AgentService>(ui::ServiceOptions{.version = "1.2.3"});
//   agentctrl::Register(service);
//   service->ReportCurrentState();
//
// The object is split by concern: service.cc (construction, restore, mount,
// state, start and stop, the Commander), service_install.cc (installs) and
// service_console.cc (console replay and commands). Other concerns (device
// link, updates, backups) are classes of their own that use the hooks below.
//
// Locks: the service lock is held only for short reads and writes. A console
// ring's lock comes before it (a ring's line callback takes the service lock),
// and so does the lock that keeps state changes in order;
// nothing that holds the service lock writes into a ring, calls a supervisor,
// the record store, the gateway bridge or the page, except that a snapshot is
// built under it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentctrl/agentctrl.h"
#include "catalog/catalog.h"
#include "console/log_drain.h"
#include "console/ring.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "devicelink/devicelink.h"
#include "recipes/engine.h"
#include "serverstate/serverstate.h"
#include "settings/settings.h"
#include "supervisor/supervisor.h"
#include "ui/backup_flow.h"
#include "ui/hardware.h"
#include "ui/link_flow.h"
#include "ui/players.h"
#include "ui/update_flow.h"
#include "ui/usage.h"
#include "ui/watch_flow.h"

namespace re2 {
class RE2;
}

namespace hv::ui {

// Sends an event to the page. Must never block (the page bridge queues per
// page and drops for a slow one); called from any thread, also with a
// console ring's lock held.
using EmitFunc = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// Opens a URL in the user's browser.
using OpenUrlFunc = std::function<Error(std::string_view url)>;

// Event names.
inline constexpr std::string_view kEventServerUpdate = "server:update";
inline constexpr std::string_view kEventConsoleLine = "console:line";
inline constexpr std::string_view kEventInstallProgress = "install:progress";

// The public game domain of connect addresses ("<name>.usc1.<domain>:25565").
inline constexpr std::string_view kDefaultGameDomain = "halvorn.net";
// How long a remount waits for the previous server to stop.
inline constexpr std::chrono::seconds kRemountStopTimeout{30};
// The ready wait of an install whose recipe gives none.
inline constexpr std::chrono::seconds kDefaultReadyTimeout{180};
// Added to the sum of a stop ladder's timeouts for StopServer's deadline.
inline constexpr std::chrono::seconds kStopGrace{10};

// "ui: not configured": opening a URL without a window.
extern const Error kErrNotConfigured;
// Held by the error of TryBeginOperation when another operation runs.
extern const Error kErrServerBusy;

// ---------------------------------------------------------------------------
// Page records.

// One player of the snapshot: name, ping (always 0) and a colour pair.
struct PlayerInfo {
  std::string name;
  int64_t ping_ms = 0;
  std::array<std::string, 2> colors;  // background, foreground
  friend bool operator==(const PlayerInfo&, const PlayerInfo&) = default;
};

// The page's view of the mounted server ("server:update", SubscribeServer).
struct ServerSnapshot {
  std::string server_id;
  std::string world_name;
  catalog::GameInfo game;
  bool game_known = true;  // false: only id and name of `game` are filled
  std::string game_label;
  std::string state;
  std::string address;
  std::vector<PlayerInfo> players;
  int64_t player_count = -1;
  int64_t max_players = 0;
  double ram_cap_gb = 0;
  // The process's share of the machine's processors and its memory in RAM,
  // while it runs (0 otherwise).
  double cpu_pct = 0;
  uint64_t ram_used_bytes = 0;
  friend bool operator==(const ServerSnapshot&, const ServerSnapshot&) = default;
};

// serverId, worldName, game, gameLabel, state, address, players, playerCount,
// maxPlayers, autoRestart (true), cpuPct (whole percent), ramUsedGb (two
// decimals), ramCapGb, ramPct (of ramCapGb, whole percent, at most 100),
// relayUsedGb (0), relayCapGb (100), relayPct (0). Outside text is repaired to
// valid UTF-8.
nlohmann::ordered_json ToJson(const ServerSnapshot& snapshot);
nlohmann::ordered_json ToJson(const PlayerInfo& player);

// An install asked for by the page.
struct InstallRequest {
  std::string game_id;
  std::string world_name;
  std::string version;
  int64_t max_players = 0;
  bool eula_accepted = false;
  std::string server_id;  // empty: "srv-" + the slug of the world name
  std::string motd;       // empty: the world name
  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// From the page's JSON (gameId, worldName, version, maxPlayers, eulaAccepted,
// serverId, motd; missing members keep their zero values).
Result<InstallRequest> InstallRequestFromJson(const nlohmann::json& j);

// The payload of "install:progress".
struct InstallProgress {
  int pct = 0;
  std::string phase;  // "installing", "starting" or "done"
  std::optional<console::ConsoleLine> line;
  friend bool operator==(const InstallProgress&, const InstallProgress&) = default;
};

// pct, phase, line (left out when there is none).
nlohmann::ordered_json ToJson(const InstallProgress& progress);

// ---------------------------------------------------------------------------
// Pure rules.

// The connect address of a server id: one leading "srv-" removed, then
// ".usc1." + domain + ":25565".
std::string ConnectAddress(std::string_view server_id, std::string_view domain);
// hash = hash × 31 + byte over the name's bytes, modulo 2^32.
uint32_t PlayerNameHash(std::string_view name);
// The colour pair of a player name (row hash mod 6 of the colour table).
std::array<std::string, 2> PlayerColors(std::string_view name);
// StopServer's deadline for a record: `grace` plus the sum of the stop
// ladder's timeouts.
std::chrono::nanoseconds StopDeadline(const serverstate::Record& record,
                                      std::chrono::nanoseconds grace = kStopGrace);
// The most players an install of `recipe` may ask for: the recipe's
// players.max, else kMaxPlayersWithoutLimit.
inline constexpr int64_t kMaxPlayersWithoutLimit = 1000;
int64_t MaxPlayersLimit(const recipespec::Recipe& recipe);
// Lower-cased, runs of characters other than a-z and 0-9 as one "-", "-"
// trimmed from both ends; "world" when nothing is left.
std::string Slugify(std::string_view world_name);

// ---------------------------------------------------------------------------
// The operation gate.

// Held while an install, a backup or a restore of the server runs; at most
// one exists at a time. Released when destroyed.
class OperationLease {
 public:
  OperationLease() = default;
  OperationLease(OperationLease&& other) noexcept : release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  OperationLease& operator=(OperationLease&& other) noexcept;
  ~OperationLease() { Release(); }
  OperationLease(const OperationLease&) = delete;
  OperationLease& operator=(const OperationLease&) = delete;

  // Ends the operation early; later calls do nothing.
  void Release();
  bool Held() const { return static_cast<bool>(release_); }

 private:
  friend class AgentService;
  explicit OperationLease(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

// ---------------------------------------------------------------------------
// The service.

struct ServiceOptions {
  std::optional<log::Logger> logger;  // default: the process-wide logger
  std::string version;
  // The desktop settings file; the record store is "serverstate" beside it
  // and the legacy record "ui-server.json" in the same directory. Default:
  // settings::DefaultUIConfigPath().
  std::filesystem::path config_path;
  // The process launcher. Default: ExecLauncher with each server in a
  // session of its own.
  std::shared_ptr<supervisor::Launcher> launcher;
  // Re-adoption after an agent restart. Default: the system's.
  std::shared_ptr<supervisor::ProcessQuery> process_query;
  std::shared_ptr<supervisor::Reattacher> reattacher;
  // The supervisors' clock and timer (the crash policy's restart delays).
  // Default: the system clock and a timer thread per supervisor.
  supervisor::ClockFunc supervisor_clock;
  supervisor::SchedulerFunc supervisor_scheduler;
  // The recipe install engine. Default: recipes::NewEngine().
  std::shared_ptr<const recipes::Installer> installer;
  EmitFunc emit;  // default: events go nowhere
  // Whether a page takes events now; while it says no, console lines are
  // not turned into events (a flood that nobody watches costs no JSON).
  // Default: always.
  std::function<bool()> page_listens;
  OpenUrlFunc open_url;  // default: kErrNotConfigured
  std::string game_domain{kDefaultGameDomain};
  // Where states and console lines go. Default: agentctrl::Process().
  agentctrl::Registry* registry = nullptr;
  // Whether a device credential loads (GetSettings' account). Default: the
  // token file.
  std::function<bool()> linked;
  // The player poller's settings (the defaults unless a test gives its own).
  PlayerPollOptions player_poll;
  // The sampler of the running server's processor and memory use.
  UsageSamplerOptions usage;
  // Above zero: replaces every install's ready wait (tests).
  std::chrono::nanoseconds ready_timeout{0};
  std::chrono::nanoseconds remount_stop_timeout{kRemountStopTimeout};
  // Added to the ladder's timeouts for StopServer's deadline.
  std::chrono::nanoseconds stop_grace{kStopGrace};
  // Stamps console lines (the system clock by default).
  console::TimeSource console_now;
  // The log drain's flush interval (0: its default).
  std::chrono::nanoseconds log_flush_every{0};
  // The device-link client. Default: one for the settings api_base_url,
  // device_link_fn_url and device_link_anon_key.
  std::shared_ptr<const devicelink::Client> link;
  // The update offer's collaborators: exit (default: the process ends at
  // once with status 0), and what tests replace (transport, download
  // directory, waits, host name, installer). The service fills in its own
  // logger, version, settings, emit and open_url.
  UpdateFlow::Options update;
  // The watch over the server (hang watchdog, schedules): its probe, clock
  // and wait between ticks (the defaults unless a test gives its own). Its
  // clock also dates the backups.
  WatchOptions watch;
};

class AgentService final : public agentctrl::Commander, private PlayerPollSink {
 public:
  // Loads the settings, opens the record store and restores the saved
  // server (adopting its process when it outlived the previous agent).
  explicit AgentService(ServiceOptions options);
  // Ends the install task and the player poller and lets go of the mounted
  // server. Server processes keep running (a later agent adopts them).
  ~AgentService() override;
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // --- Page methods -------------------------------------------------------

  // The current snapshot; none when nothing is mounted.
  std::optional<ServerSnapshot> SubscribeServer();
  Result<std::vector<catalog::GameInfo>> ListGames();
  Result<HardwareInfo> GetHardware();
  settings::AgentSettings GetSettings();
  Error UpdateSettings(const nlohmann::json& patch);
  // Checks the request and starts the install in the background; later
  // outcomes arrive as "install:progress" events. Max players must be 0 (the
  // recipe's recommendation) or 1 to MaxPlayersLimit.
  Error Install(const InstallRequest& req);
  // Opens the page of the terms a game's install asks the person to accept
  // (its first consent step's address) in the browser.
  Error OpenConsentPage(std::string_view game_id);
  // The mounted console's kept lines, oldest first.
  std::vector<console::ConsoleLine> SubscribeConsole();
  // A command typed on the page.
  Error SendCommand(std::string_view command);

  // --- Commander (also page methods: StartServer, StopServer) ------------

  Error BackupServer() override;
  std::string CurrentServerID() override;
  Error InstallServer(const agentctrl::InstallRequest& req) override;
  Error RestartServer() override;
  Error SendConsole(std::string_view command, bool confirmed) override;
  Error StartServer() override;
  // Walks the stop ladder and waits until the process has ended, within 10 s
  // plus the sum of the ladder's timeouts.
  Error StopServer() override;
  // Reports the mounted server's id and state word once (entry, at start).
  void ReportCurrentState();

  // --- Backups (BackupFlow; BackupServer above starts one too) -------------

  // Checks at once, then backs up in the background ("backup:progress").
  Error CreateBackup();
  // Restores an archive of ListBackups into the stopped server's directory.
  Error RestoreBackup(const Context& ctx, std::string_view file);
  Result<std::vector<BackupInfo>> ListBackups();

  // --- The watch (WatchFlow) ------------------------------------------------

  // The mounted server's health samples of the last day, oldest first
  // (empty with nothing mounted). Kept on disk beside the records
  // ("health"), so they outlive the agent.
  std::vector<watch::HealthSample> GetHealthHistory();

  // --- Hooks for the other concerns ---------------------------------------

  const log::Logger& Logger() const { return logger_; }
  const std::string& Version() const { return version_; }
  settings::UiConfig& Config() { return *cfg_; }
  // Sends an event to the page (never blocks).
  void Emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  Error OpenURL(std::string_view url) const;
  // Reports `state` for the mounted server through the bridge (no count).
  void ReportServerState(std::string_view state, std::string_view detail);
  // Appends a line to the mounted console (nothing when nothing is mounted).
  // Never call it while holding a lock a console listener takes.
  void PushConsole(console::Kind kind, std::string_view text);
  // A copy of the mounted record.
  std::optional<serverstate::Record> CurrentRecord() const;
  // The service's state word of the mounted server ("stopped" when none).
  std::string StateWord() const;
  // Whether the mounted server runs, as its supervisor sees it: a live
  // process ("starting", "online", "stopping") or a restart pending after a
  // crash. After a ready time-out the state word says "stopped" while this
  // says true.
  bool IsServerRunning() const;
  // Writes one line (plus a line feed) to the running server's standard
  // input. "ui: server process not running" without a process.
  Error WriteServerStdin(const Context& ctx, std::string_view line);
  // Every line entering the mounted console, from any thread, with the
  // ring's lock held: a listener must be quick and must not push console
  // lines. Returns an id for RemoveConsoleListener.
  using ConsoleListener = std::function<void(const console::ConsoleLine& line)>;
  uint64_t AddConsoleListener(ConsoleListener listener);
  void RemoveConsoleListener(uint64_t id);
  // The one gate of install, backup, restore and start: a lease while
  // nothing else runs; otherwise an error holding kErrServerBusy ("ui: an
  // install is already in progress" when an install asks during an install,
  // else "ui: server busy: <running> in progress"). `what`: "install",
  // "backup", "restore", "start".
  Result<OperationLease> TryBeginOperation(std::string_view what);
  // The same gate, waited for until it is free or `ctx` ends (its error).
  Result<OperationLease> BeginOperation(const Context& ctx, std::string_view what);
  // Tells GetSettings whether the relay client runs while a gateway session
  // exists (none: "off"). The entry sets it with the session and clears it
  // before the session ends.
  void SetRelayProbe(std::function<bool()> running);
  // BackupServer's work (the backup concern sets it).
  void SetBackupHandler(std::function<Error()> handler);

  // --- Device link (LinkFlow) and self-update (UpdateFlow) ----------------

  // Page methods: the link exchange, re-opening the link page, unlinking.
  Error BeginLink();
  Error OpenLinkPage();
  Error UnlinkDevice();
  // Starts the update checker until `ctx` ends (entry, once).
  void StartUpdateChecker(const Context& ctx);
  // Page methods: the pending offer, its release notes, applying it (on
  // success the program leaves).
  std::optional<update::UpdateInfo> GetPendingUpdate() const;
  Error OpenUpdateNotes() const;
  Error ApplyUpdate();

  // --- Internal operations (public for the tests) -------------------------

  // Mounts `record` as the one server: the previous one is detached, stopped
  // (its record deleted when the id differs), and the new one registered
  // with a fresh supervisor in state "stopped".
  Error MountServer(const serverstate::Record& record);
  // Sets the mounted server's state word, persists it, reports it, starts or
  // stops player polling and emits "server:update".
  void SetState(supervisor::State state);
  std::optional<ServerSnapshot> Snapshot() const;
  // Waits for the running install task, if any, to end.
  void WaitForInstall();
  const serverstate::Store& Store() const { return store_; }

 private:
  struct Mount;
  class TrackingLauncher;
  struct OnlineSignal;
  class BackupHostImpl;  // service_backup.cc
  class WatchHostImpl;   // service_watch.cc

  // service_backup.cc
  void StartBackups(const WatchOptions::Clock& now);
  // service_watch.cc
  void StartWatch(WatchOptions options);

  // service.cc
  void RestoreServer();
  std::optional<serverstate::Record> LoadPersistedRecord();
  void AdoptOrRecover(const std::shared_ptr<Mount>& mount);
  void ClearRuntimeIdentity();
  // Whether the process a record names still runs: the pid, with the same
  // creation time.
  bool RecordedProcessRuns(const serverstate::Record& record) const;
  // Stops the live processes of records other than the mounted one (an
  // install that replaced them was cut short) and removes those records.
  void StopServersOfOtherRecords(std::string_view mounted_id);
  // Clears up what an agent cut short left of the record's server:
  // half-written archives go; unless its process still runs, half-written
  // files go and a restore is rolled back (an error is logged, shown in the
  // console and returned). Only while no backup or restore of it runs.
  Error TidyServer(const serverstate::Record& record);
  void OnConsoleLine(uint64_t mount_id, const re2::RE2* ready, const console::ConsoleLine& line);
  void DrainSupervisor(std::stop_token stop, Mount* mount);
  // "starting" -> "online" for the mount `mount_id` and its online signal
  // closed.
  void MarkOnline(uint64_t mount_id);
  void ReleaseMount(std::shared_ptr<Mount> mount);
  void ApplyRuntimeIdentityLocked(const supervisor::Event& event);
  // A process of mount `mount_id` exists and is about to run the server:
  // the record names it (saved) before it does. UnrecordLaunch takes that
  // back when its program could not be run.
  void RecordLaunch(uint64_t mount_id, const supervisor::Identity& identity);
  void UnrecordLaunch(uint64_t mount_id, int64_t pid);
  // SetState for the mount `mount_id` only (0: whatever is mounted); with
  // `only_from` set, only while the state is `only_from`. Answers whether it
  // applied.
  bool UpdateState(uint64_t mount_id, supervisor::State state, const supervisor::Event* event,
                   std::optional<supervisor::State> only_from);
  std::optional<ServerSnapshot> SnapshotLocked() const;
  void EmitServerUpdate();
  void StartPlayerPoll();
  void StopPlayerPoll();
  // Samples the mounted server's process while it runs; stopping clears the
  // figures (one "server:update" when they were shown).
  void StartUsageSampler();
  void StopUsageSampler();
  void ApplyUsage(uint64_t mount_id, const ServerUsage& usage);
  // Whether a page takes events now.
  bool PageListens() const;
  // Stops the old mount's server (its record deleted when the id differs);
  // answers whether its process has ended.
  bool RetireMount(std::shared_ptr<Mount> old, std::string_view new_server_id);
  std::shared_ptr<Mount> CurrentMount() const;
  // Takes the operation gate for `what`; mu_ held and the gate free.
  OperationLease TakeOperationLocked(std::string_view what);

  // PlayerPollSink
  void ApplyPlayerStatus(std::string_view server_id, const slp::Status& status) override;
  void ReportState(const PlayerReport& report) override;

  // service_install.cc
  void RunInstall(recipespec::Recipe recipe, InstallRequest req, OperationLease lease);

  log::Logger logger_;
  std::string version_;
  std::unique_ptr<settings::UiConfig> cfg_;
  EmitFunc emit_;
  std::function<bool()> page_listens_;
  OpenUrlFunc open_url_;
  std::shared_ptr<const recipes::Installer> installer_;
  std::shared_ptr<supervisor::Launcher> launcher_;
  std::shared_ptr<supervisor::ProcessQuery> query_;
  std::shared_ptr<supervisor::Reattacher> reattacher_;
  supervisor::ClockFunc supervisor_clock_;
  supervisor::SchedulerFunc supervisor_scheduler_;
  agentctrl::Registry* registry_;
  std::function<bool()> linked_;
  std::string game_domain_;
  std::chrono::nanoseconds ready_timeout_;
  std::chrono::nanoseconds remount_stop_timeout_;
  std::chrono::nanoseconds stop_grace_;
  console::TimeSource console_now_;
  serverstate::Store store_;
  std::filesystem::path legacy_path_;

  // The service's life: ends in the destructor (install task, waits).
  Context life_;
  CancelFunc end_life_;

  console::LogDrain log_drain_;

  mutable std::mutex listeners_mu_;
  std::map<uint64_t, ConsoleListener> listeners_;  // guarded by listeners_mu_
  uint64_t next_listener_ = 1;                     // guarded by listeners_mu_

  // Serialises state changes (UpdateState) whole. Lock order: a ring's
  // lock, then this, then mu_.
  std::mutex state_order_mu_;

  mutable std::mutex mu_;
  std::shared_ptr<Mount> mount_;  // guarded by mu_
  uint64_t mount_id_ = 0;         // guarded by mu_; mount_'s number, 0 none
  std::atomic<uint64_t> last_mount_id_{0};
  supervisor::State state_ = supervisor::State::kStopped;  // guarded by mu_
  int64_t player_count_ = -1;                              // guarded by mu_
  std::vector<std::string> player_sample_;                 // guarded by mu_
  ServerUsage usage_;                                      // guarded by mu_
  std::string operation_;                                  // guarded by mu_; the running operation, or ""
  std::condition_variable_any operation_free_;             // notified when operation_ empties
  std::function<Error()> backup_handler_;                  // guarded by mu_
  std::function<bool()> relay_probe_;                      // guarded by mu_

  PlayerPoller poller_;
  UsageSampler usage_sampler_;

  std::mutex install_mu_;
  std::jthread install_thread_;  // guarded by install_mu_

  // service_flows.cc. Last, so they end first: their threads call Emit.
  void StartFlows(ServiceOptions& options);
  std::shared_ptr<const devicelink::Client> link_;
  std::unique_ptr<LinkFlow> link_flow_;
  std::unique_ptr<UpdateFlow> update_flow_;
  // Made last and ended first: a backup task calls back into the service.
  std::shared_ptr<BackupHostImpl> backup_host_;  // shared: its type is complete only in service_backup.cc
  std::unique_ptr<BackupFlow> backups_;
  // Made after the backups and ended before them: it starts backups.
  std::shared_ptr<WatchHostImpl> watch_host_;  // shared: complete only in service_watch.cc
  std::unique_ptr<WatchFlow> watch_;
};

// The desktop toolkit's start-up hook of the bound service: registers it as
// the gateway bridge's Commander (again; the entry already has) and logs
// "ui: registered as gateway command bridge".
void ServiceStartup(const std::shared_ptr<AgentService>& service);

}  // namespace hv::ui
