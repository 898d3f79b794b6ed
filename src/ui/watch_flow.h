// The agent's own watch over the mounted server, on a loop of its own that
// ticks every ten seconds: the hang watchdog (a server that is online but
// stops answering its probe for the hang timeout is stopped through its
// ladder, and the crash policy decides its restart), scheduled backups
// (skipped when the world has not changed, put off while another operation
// runs) and the daily restart (announced in the game, put off while players
// are online). Where the recipe names a tick query, it is sent on the
// recipe's cadence while the server is online and free, and the tick rate
// its reply tells goes into the health history; the reply stays in the
// console as every other line. It reports only through the console and the
// states the service reports anyway.
//
//   WatchFlow watch(host);  // host: the service
//   watch.Start();          // the loop runs until the flow is destroyed
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "console/ring.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/process_usage.h"
#include "serverstate/serverstate.h"
#include "settings/settings.h"
#include "supervisor/supervisor.h"
#include "ui/backup_flow.h"
#include "ui/players.h"
#include "watch/history.h"
#include "watch/tick_query.h"
#include "watch/watch.h"

namespace hv::ui {

// What the watch needs from the service; called on the watch's thread.
class WatchHost {
 public:
  virtual ~WatchHost() = default;

  struct Server {
    serverstate::Record record;
    supervisor::State state = supervisor::State::kStopped;
    int64_t players = -1;    // the last polled count; -1 unknown
    bool operation = false;  // an install, backup or restore runs
    std::string probe;       // the Server List Ping address; empty: none
    std::string broadcast;   // the recipe's broadcast command ("say {message}"); empty: none
    // The recipe's tick query; none when it names none.
    std::shared_ptr<const watch::CompiledTickQuery> tick_query;
  };
  // The mounted server; none when nothing is mounted.
  virtual std::optional<Server> Mounted() = 0;
  virtual settings::WatchSettings Settings() = 0;
  virtual void PushConsole(console::Kind kind, std::string_view text) = 0;
  // The ladder, the end counting as a crash with `detail`.
  virtual Error StopHung(std::string_view detail) = 0;
  virtual Error RestartServer() = 0;
  // A console command to the running server, echoed into the console.
  virtual Error SendCommand(std::string_view command) = 0;
  // Hands every console line that enters the mounted console ring from now
  // on to `on_line` (under the ring's lock: short, never writing into a
  // ring) until the subscription is destroyed.
  virtual std::unique_ptr<ConsoleSubscription> WatchConsole(
      std::function<void(const console::ConsoleLine&)> on_line) = 0;
  // A scheduled backup, blocking (BackupFlow::ScheduledBackup).
  virtual Error ScheduledBackup(const Context& ctx) = 0;
  // The creation time of the newest archive of the server; none without one.
  virtual std::optional<watch::SysTime> NewestBackup() = 0;
  // Where the servers' health histories are kept.
  virtual std::filesystem::path HistoryDir() = 0;
};

// The watch's tick in milliseconds, for whole-process tests (1 to 60000);
// the default otherwise.
inline constexpr char kWatchTickEnv[] = "HALVORN_WATCH_TICK_MS";

struct WatchOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  std::optional<log::Logger> logger;  // default: the process-wide logger
  PingFunc ping;                      // default slp::Ping
  // Injectable for tests: the clock of the schedules and the watchdog, the
  // wait between ticks (returns the context's error when it ended first).
  Clock now;
  std::function<Error(const Context& ctx, std::chrono::nanoseconds d)> wait;
  std::chrono::nanoseconds tick{0};  // 0: $HALVORN_WATCH_TICK_MS, else watch::kTickInterval
  // What a process uses (default platform::SampleProcessUsage) and the
  // processors it is a share of (default platform::LogicalProcessors()).
  std::function<Result<platform::ProcessUsage>(int64_t pid)> sample_process;
  int processors = 0;
};

class WatchFlow {
 public:
  explicit WatchFlow(WatchHost& host, WatchOptions options = {});
  // Ends the loop (a tick in progress finishes) and waits for it.
  ~WatchFlow();
  WatchFlow(const WatchFlow&) = delete;
  WatchFlow& operator=(const WatchFlow&) = delete;

  void Start();
  // One tick at the clock's time (the loop's body; tests call it too).
  void Tick(const Context& ctx);
  // The mounted server's health history of the last day, oldest first.
  std::vector<watch::HealthSample> History();

 private:
  void WatchForHang(const WatchHost::Server& server, const settings::WatchSettings& cfg, bool answered,
                    watch::SysTime now);
  void ScheduleBackup(const Context& ctx, const WatchHost::Server& server, const settings::WatchSettings& cfg,
                      watch::SysTime now);
  void ScheduleRestart(const WatchHost::Server& server, const settings::WatchSettings& cfg,
                       watch::SysTime now);
  void RecordHealth(const WatchHost::Server& server, const std::optional<slp::Status>& status,
                    watch::SysTime now);
  struct PendingTickQuery;
  // Reads the reply of the last tick query, then sends the next when due.
  void AskTickRate(const WatchHost::Server& server, watch::SysTime now);
  // True when the reply is complete or its time is up (the reading is then
  // taken); false while it may still come.
  bool ReadTickReply(PendingTickQuery& pending, watch::SysTime now);
  std::optional<slp::Status> Probe(const Context& ctx, const std::string& address);
  void Switch(const std::string& server_id);

  WatchHost& host_;
  WatchOptions options_;
  log::Logger logger_;
  // The loop's own state (only the loop's thread touches it).
  watch::HangWatchdog watchdog_;
  watch::DailyRestart restart_;
  std::string server_id_;                    // the server the state is for
  int64_t watched_pid_ = 0;                  // the process the watchdog is armed for
  std::optional<watch::SysTime> last_skip_;  // the last scheduled backup that found nothing to do
  // The previous sample of the server's process, for its processor share.
  std::optional<std::pair<int64_t, platform::ProcessUsage>> last_usage_;
  watch::SysTime last_usage_at_{};
  // The tick query: when it was last sent, for the process `tick_pid_`, the
  // reply awaited, and what the last reply told (kept in the samples until
  // the next one, for at most two intervals after its query). A process
  // whose console cannot take the query (one adopted after an agent
  // restart has no pipe to its input) is not asked again.
  std::optional<watch::SysTime> tick_asked_at_;
  int64_t tick_pid_ = 0;
  bool tick_unsendable_ = false;
  std::unique_ptr<PendingTickQuery> pending_tick_;
  watch::TickReading tick_reading_;
  watch::SysTime tick_read_for_{};  // when the query of `tick_reading_` was sent
  std::mutex mu_;
  std::jthread loop_;                        // guarded by mu_
  std::shared_ptr<watch::HealthRing> ring_;  // guarded by mu_; the mounted server's history
};

}  // namespace hv::ui
