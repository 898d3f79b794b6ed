/*
 * Looks after the mounted server from one loop thread. Each tick takes a snapshot of the server
 * from the host, asks an online one for its status, and passes both with a single time to four
 * steps in turn: health history, hang watchdog, scheduled backup, daily restart. What the ticks
 * remember between them is used without a lock, so ticks must not overlap. mu_ guards the thread
 * handle and the pointer to the health ring, which History reads as well.
 */
#include "ui/watch_flow.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "backup/backup.h"
#include "core/format.h"
#include "platform/hardware.h"
#include "platform/local_time.h"
#include "serverstate/serverstate.h"
#include "slp/slp.h"
#include "ui/backup_flow.h"
#include "ui/internal/env_number.h"
#include "ui/service.h"

namespace hv::ui {

namespace {

// Keeps fractions, so 0.5 becomes 500 ms. Zero and negative settings stay so, which the callers
// take as switched off.
std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// "04:30" in local time.
std::string LocalClock(watch::SysTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = platform::ToLocalTime(secs).tm;
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string MinutesText(int minutes) {
  return minutes == 1 ? "1 minute" : fmt::format("{} minutes", minutes);
}

// The recipe's broadcast command with the message in its place.
std::string BroadcastCommand(const std::string& pattern, const std::string& message) {
  // Only the first placeholder is filled, and 9 is its length. "say {message}" becomes "say Server
  // restarts in 5 minutes"; a pattern without the placeholder is sent unchanged.
  std::string out = pattern;
  if (auto at = out.find("{message}"); at != std::string::npos) out.replace(at, 9, message);
  return out;
}

// Another operation holds the gate: the backup waits for the next tick.
bool Deferred(const Error& e) {
  // ScheduleBackup leaves last_skip_ alone for these errors, so the backup stays due.
  return e.Is(kErrServerBusy) || e.Is(kErrBackupInProgress) || e.Is(kErrInstallInProgress);
}

// $HALVORN_WATCH_TICK_MS as a duration, when it is a whole number of
// milliseconds from 1 to 60000.
std::optional<std::chrono::nanoseconds> TickFromEnv() {
  std::optional<int64_t> ms = EnvWholeNumber(kWatchTickEnv, 1, 60000);
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

}  // namespace

WatchFlow::WatchFlow(WatchHost& host, WatchOptions options)
    : host_(host), options_(std::move(options)), logger_(options_.logger.value_or(log::DefaultLogger())) {
  if (!options_.ping)
    options_.ping = [](const Context& ctx, std::string_view addr) { return slp::Ping(ctx, addr); };
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.wait) {
    options_.wait = [](const Context& ctx, std::chrono::nanoseconds d) {
      return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
    };
  }
  // A positive tick from the caller wins, then the environment, then the built-in interval.
  if (options_.tick <= std::chrono::nanoseconds::zero())
    options_.tick = TickFromEnv().value_or(watch::kTickInterval);
  if (!options_.sample_process) options_.sample_process = platform::SampleProcessUsage;
  if (options_.processors <= 0) options_.processors = platform::LogicalProcessors();
}

WatchFlow::~WatchFlow() {
  // Moved out under mu_ but joined after its release: a tick under way may need mu_ in Switch or
  // RecordHealth, and joining with it held could deadlock.
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
  }
  // jthread's destructor requests the stop and joins.
}

void WatchFlow::Start() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    auto [ctx, cancel] = Context().WithStopToken(stop);
    while (!ctx.done()) {
      Tick(ctx);
      // The pause starts when the tick's work is done, so a slow probe or backup moves later ticks
      // back. A true result from wait ends the loop.
      if (options_.wait(ctx, options_.tick)) break;
    }
    cancel();
  });
}

void WatchFlow::Tick(const Context& ctx) {
  std::optional<WatchHost::Server> server = host_.Mounted();
  // With nothing mounted the state stays as it is, so the same server mounted again carries on
  // with its ring and restart plan.
  if (!server) return;
  if (server->record.server_id != server_id_) Switch(server->record.server_id);
  const settings::WatchSettings cfg = host_.Settings();
  // An online server is asked for its status: the watchdog's probe and the
  // history's player count.
  std::optional<slp::Status> status;
  if (server->state == supervisor::State::kOnline && !server->probe.empty())
    status = Probe(ctx, server->probe);
  // A probe cut short by the end of the context looks like a missing answer; leaving here keeps it
  // from being judged as silence.
  if (ctx.done()) return;
  const watch::SysTime now = options_.now();
  if (server->record.pid != watched_pid_) {
    // Another process: it arms the watchdog with its own first answer.
    watched_pid_ = server->record.pid;
    watchdog_ = watch::HangWatchdog();
  }
  RecordHealth(*server, status, now);
  WatchForHang(*server, cfg, status.has_value(), now);
  ScheduleBackup(ctx, *server, cfg, now);
  ScheduleRestart(*server, cfg, now);
}

void WatchFlow::Switch(const std::string& server_id) {
  // Another server: nothing of the last one's watch applies.
  server_id_ = server_id;
  watchdog_ = watch::HangWatchdog();
  restart_ = watch::DailyRestart();
  last_skip_.reset();
  last_usage_.reset();
  const std::string name =
      std::filesystem::path(serverstate::FileName(server_id)).stem().string() + ".health";
  auto ring = watch::HealthRing::Open(host_.HistoryDir() / name);
  if (!ring.ok())
    logger_.Warn("watch: health history unavailable", {{"server", server_id}, {"err", ring.error()}});
  std::lock_guard lock(mu_);
  // A failed open stores null rather than keeping the old ring, which would mix this server's
  // samples into the last one's history. A History call still reading the old ring keeps it alive
  // through its own shared_ptr.
  ring_ = ring.ok() ? std::shared_ptr<watch::HealthRing>(std::move(*ring)) : nullptr;
}

std::vector<watch::HealthSample> WatchFlow::History() {
  std::shared_ptr<watch::HealthRing> ring;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the copying of the pointer, so reading the samples does not hold up a
    // tick that needs mu_.
    ring = ring_;
  }
  if (!ring) return {};
  return ring->Samples(options_.now());
}

// Failures of every kind, a timeout included, come back as nullopt: to the callers they all mean
// that the server did not answer.
std::optional<slp::Status> WatchFlow::Probe(const Context& ctx, const std::string& address) {
  auto [pctx, cancel] = ctx.WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(std::chrono::nanoseconds(watch::kProbeTimeout)));
  auto status = options_.ping(pctx, address);
  cancel();
  if (!status.ok()) return std::nullopt;
  return std::move(status).value();
}

void WatchFlow::RecordHealth(const WatchHost::Server& server, const std::optional<slp::Status>& status,
                             watch::SysTime now) {
  const int64_t pid = server.record.pid;
  if (!supervisor::IsRunning(server.state) || pid <= 0) {
    // Without a running process the baseline is dropped, so a later share is not averaged over the
    // gap. A failed sample below does the same.
    last_usage_.reset();
    return;
  }
  auto usage = options_.sample_process(pid);
  if (!usage.ok()) {
    last_usage_.reset();
    return;
  }
  // The first sample of a process is the baseline of its processor share.
  const bool baseline = !last_usage_ || last_usage_->first != pid;
  watch::HealthSample sample;
  sample.at = now;
  if (!baseline) {
    // CPU time used since the last sample, over the time passed on all processors: 20 s used in 10
    // s on 4 processors gives 50.
    sample.cpu_pct = platform::CpuSharePct(
        last_usage_->second, *usage, std::chrono::nanoseconds(now - last_usage_at_), options_.processors);
  }
  sample.resident_bytes = usage->resident_bytes;
  // -1 marks an unknown player count, as distinct from 0 players online.
  sample.players = status ? static_cast<int32_t>(status->online) : -1;
  // Stored only after the share was computed from the old values, and before the baseline returns,
  // since the next tick compares with it.
  last_usage_ = std::make_pair(pid, *usage);
  last_usage_at_ = now;
  if (baseline) return;
  std::shared_ptr<watch::HealthRing> ring;
  {
    std::lock_guard lock(mu_);
    ring = ring_;
  }
  if (!ring) return;
  if (Error e = ring->Append(sample)) logger_.Warn("watch: health sample not kept", {{"err", e}});
}

void WatchFlow::WatchForHang(const WatchHost::Server& server, const settings::WatchSettings& cfg,
                             bool answered, watch::SysTime now) {
  const std::chrono::nanoseconds timeout = Seconds(cfg.hang_timeout_s);
  // Starting and stopping servers, and a backup's quiesce (any operation),
  // are never judged.
  const bool watched = server.state == supervisor::State::kOnline && !server.operation &&
                       !server.probe.empty() && timeout > std::chrono::nanoseconds::zero();
  // Read before Observe is given this tick's result, so the messages below name the silence that
  // led up to the verdict.
  const std::chrono::nanoseconds silence = watchdog_.Silence(now);
  // Called on unwatched ticks too, so the watchdog hears of the stretches in which silence must
  // not count. A timeout of 0 makes every tick such a one.
  if (!watchdog_.Observe(now, watched, answered, timeout)) return;
  const std::string silent = FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(silence));
  logger_.Warn("watch: server hung", {{"server", server.record.server_id}, {"silent", silent}});
  host_.PushConsole(console::Kind::kWarn, "[Agent] The server has not answered for " + silent +
                                              " although its process runs: stopping it as hung");
  if (Error e = host_.StopHung("hung (no answer for " + silent + ")")) {
    logger_.Warn("watch: stopping the hung server failed", {{"server", server.record.server_id}, {"err", e}});
  }
}

void WatchFlow::ScheduleBackup(const Context& ctx, const WatchHost::Server& server,
                               const settings::WatchSettings& cfg, watch::SysTime now) {
  // Hours may be fractional: 0.5 gives 1800 s. Zero or less turns scheduled backups off.
  const auto every = Seconds(cfg.backup_every_h * 3600);
  if (every <= std::chrono::nanoseconds::zero()) return;
  std::optional<watch::SysTime> due = watch::NextBackupDue(host_.NewestBackup(), last_skip_, every);
  // A running operation does not move the due time; a later tick finds the backup still due.
  if (!due || now < *due || server.operation) return;
  logger_.Info("watch: scheduled backup", {{"server", server.record.server_id}});
  // Runs on the loop's thread, so the restart step and the next tick wait until it returns.
  Error e = host_.ScheduledBackup(ctx);
  if (e && Deferred(e)) return;
  // Nothing changed, or it failed (the console says why): the next try is
  // a whole interval later, not on the next tick.
  if (e) last_skip_ = now;
}

void WatchFlow::ScheduleRestart(const WatchHost::Server& server, const settings::WatchSettings& cfg,
                                watch::SysTime now) {
  const std::optional<int> at = settings::ParseDailyTime(cfg.restart_daily_at);
  // No valid time of day means no daily restart. During an operation restart_ is not asked at all,
  // so no step is used up while it could not be carried out.
  if (!at || server.operation) return;
  const auto max_defer = std::chrono::minutes(static_cast<int64_t>(cfg.restart_max_defer_min));
  // restart_ decides and the switch below carries out the one step it returns for this tick.
  const watch::RestartStep step =
      restart_.Tick(now, *at, max_defer, server.state == supervisor::State::kOnline, server.record.started_at,
                    server.players);
  switch (step.kind) {
    case watch::RestartStep::Kind::kNothing:
      return;
    case watch::RestartStep::Kind::kAnnounce: {
      const std::string message = "Server restarts in " + MinutesText(step.minutes);
      host_.PushConsole(console::Kind::kSys, "[Agent] Daily restart in " + MinutesText(step.minutes));
      // Players are told only if the recipe has a broadcast command; the console line appears
      // either way. A failed broadcast is logged and does not call off the restart.
      if (!server.broadcast.empty()) {
        if (Error e = host_.SendCommand(BroadcastCommand(server.broadcast, message)))
          logger_.Warn("watch: restart announcement failed", {{"err", e}});
      }
      return;
    }
    case watch::RestartStep::Kind::kDefer:
      host_.PushConsole(
          console::Kind::kSys,
          fmt::format("[Agent] Daily restart put off while players are online ({} online; at the "
                      "latest at {})",
                      server.players, LocalClock(step.at)));
      return;
    case watch::RestartStep::Kind::kRestart:
      logger_.Info("watch: daily restart", {{"server", server.record.server_id}});
      host_.PushConsole(console::Kind::kSys, "[Agent] Daily restart");
      // restart_ is not told of a failure; it is reported here, and a further attempt depends on
      // what restart_ returns on later ticks.
      if (Error e = host_.RestartServer()) {
        logger_.Warn("watch: daily restart failed", {{"server", server.record.server_id}, {"err", e}});
        host_.PushConsole(console::Kind::kWarn, "[Agent] Daily restart failed: " + e.message());
      }
      return;
  }
}

}  // namespace hv::ui
