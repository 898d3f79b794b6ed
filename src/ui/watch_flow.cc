#include "ui/watch_flow.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "backup/backup.h"
#include "core/format.h"
#include "slp/slp.h"
#include "ui/backup_flow.h"
#include "ui/service.h"

namespace hv::ui {

namespace {

std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// "04:30" in local time.
std::string LocalClock(watch::SysTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string MinutesText(int minutes) {
  return minutes == 1 ? "1 minute" : fmt::format("{} minutes", minutes);
}

// The recipe's broadcast command with the message in its place.
std::string BroadcastCommand(const std::string& pattern, const std::string& message) {
  std::string out = pattern;
  if (auto at = out.find("{message}"); at != std::string::npos) out.replace(at, 9, message);
  return out;
}

// Another operation holds the gate: the backup waits for the next tick.
bool Deferred(const Error& e) {
  return e.Is(kErrServerBusy) || e.Is(kErrBackupInProgress) || e.Is(kErrInstallInProgress);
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
  if (options_.tick <= std::chrono::nanoseconds::zero()) options_.tick = watch::kTickInterval;
}

WatchFlow::~WatchFlow() {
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
      if (options_.wait(ctx, options_.tick)) break;
    }
    cancel();
  });
}

void WatchFlow::Tick(const Context& ctx) {
  std::optional<WatchHost::Server> server = host_.Mounted();
  if (!server) return;
  if (server->record.server_id != server_id_) {
    // Another server: nothing of the last one's watch applies.
    server_id_ = server->record.server_id;
    watchdog_ = watch::HangWatchdog();
    restart_ = watch::DailyRestart();
    last_skip_.reset();
  }
  const settings::WatchSettings cfg = host_.Settings();
  const watch::SysTime now = options_.now();
  WatchForHang(ctx, *server, cfg, now);
  ScheduleBackup(ctx, *server, cfg, now);
  ScheduleRestart(*server, cfg, now);
}

bool WatchFlow::Probe(const Context& ctx, const std::string& address) {
  auto [pctx, cancel] = ctx.WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(std::chrono::nanoseconds(watch::kProbeTimeout)));
  const bool answered = options_.ping(pctx, address).ok();
  cancel();
  return answered;
}

void WatchFlow::WatchForHang(const Context& ctx, const WatchHost::Server& server,
                             const settings::WatchSettings& cfg, watch::SysTime now) {
  const std::chrono::nanoseconds timeout = Seconds(cfg.hang_timeout_s);
  // Starting and stopping servers, and a backup's quiesce (any operation),
  // are never judged.
  const bool watched = server.state == supervisor::State::kOnline && !server.operation &&
                       !server.probe.empty() && timeout > std::chrono::nanoseconds::zero();
  const bool answered = watched && Probe(ctx, server.probe);
  if (ctx.done()) return;
  const std::chrono::nanoseconds silence = watchdog_.Silence(now);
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
  const auto every = Seconds(cfg.backup_every_h * 3600);
  std::optional<watch::SysTime> due = watch::NextBackupDue(host_.NewestBackup(), last_skip_, every);
  if (!due || now < *due || server.operation) return;
  logger_.Info("watch: scheduled backup", {{"server", server.record.server_id}});
  Error e = host_.ScheduledBackup(ctx);
  if (e && Deferred(e)) return;
  // Nothing changed, or it failed (the console says why): the next try is
  // a whole interval later, not on the next tick.
  if (e) last_skip_ = now;
}

void WatchFlow::ScheduleRestart(const WatchHost::Server& server, const settings::WatchSettings& cfg,
                                watch::SysTime now) {
  const std::optional<int> at = settings::ParseDailyTime(cfg.restart_daily_at);
  if (!at || server.operation) return;
  const auto max_defer = std::chrono::minutes(static_cast<int64_t>(cfg.restart_max_defer_min));
  const watch::RestartStep step =
      restart_.Tick(now, *at, max_defer, server.state == supervisor::State::kOnline, server.record.started_at,
                    server.players);
  switch (step.kind) {
    case watch::RestartStep::Kind::kNothing:
      return;
    case watch::RestartStep::Kind::kAnnounce: {
      const std::string message = "Server restarts in " + MinutesText(step.minutes);
      host_.PushConsole(console::Kind::kSys, "[Agent] Daily restart in " + MinutesText(step.minutes));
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
      if (Error e = host_.RestartServer()) {
        logger_.Warn("watch: daily restart failed", {{"server", server.record.server_id}, {"err", e}});
        host_.PushConsole(console::Kind::kWarn, "[Agent] Daily restart failed: " + e.message());
      }
      return;
  }
}

}  // namespace hv::ui
