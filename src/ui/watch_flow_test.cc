#include "ui/watch_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/backup_flow.h"
#include "ui/service.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-01-01T00:00:00Z
const SysTime kT0 = SysTime(std::chrono::seconds(1767225600));

// The service as the watch sees it, with everything the watch asks for
// written down.
class FakeHost : public WatchHost {
 public:
  FakeHost() {
    server.record.server_id = "srv-a";
    server.record.started_at = kT0 - 24h;
    server.record.pid = 4242;
    server.state = supervisor::State::kOnline;
    server.players = 0;
    server.probe = "127.0.0.1:25565";
    server.broadcast = "say {message}";
  }

  std::optional<Server> Mounted() override { return server; }
  settings::WatchSettings Settings() override { return cfg; }
  void PushConsole(console::Kind, std::string_view text) override { console.emplace_back(text); }
  Error StopHung(std::string_view detail) override {
    hung.emplace_back(detail);
    return {};
  }
  Error RestartServer() override {
    ++restarts;
    server.record.started_at = now;
    return {};
  }
  Error SendCommand(std::string_view command) override {
    commands.emplace_back(command);
    if (!stdin_open)
      return Error("supervisor: stdin is not available (process was adopted after an agent restart)");
    // The server's answer arrives in the console, the echo first.
    if (listener) {
      listener(console::ConsoleLine{.text = "> " + std::string(command)});
      if (command == "tick query") {
        for (const std::string& line : tick_reply) listener(console::ConsoleLine{.text = line});
      }
    }
    return {};
  }
  std::unique_ptr<ConsoleSubscription> WatchConsole(
      std::function<void(const console::ConsoleLine&)> on_line) override {
    struct Sub : ConsoleSubscription {
      explicit Sub(FakeHost& h) : host(h) {}
      ~Sub() override { host.listener = nullptr; }
      FakeHost& host;
    };
    listener = std::move(on_line);
    return std::make_unique<Sub>(*this);
  }
  Error ScheduledBackup(const Context&) override {
    ++backups;
    return backup_result;
  }
  std::optional<watch::SysTime> NewestBackup() override { return newest; }
  std::filesystem::path HistoryDir() override { return dir.Path() / "health"; }

  testing::TempDir dir;
  Server server;
  settings::WatchSettings cfg;
  SysTime now = kT0;
  std::vector<std::string> console;
  std::vector<std::string> hung;
  std::vector<std::string> commands;
  int restarts = 0;
  int backups = 0;
  Error backup_result;
  std::optional<SysTime> newest;
  std::function<void(const console::ConsoleLine&)> listener;
  std::vector<std::string> tick_reply;  // the lines that answer "tick query"
  bool stdin_open = true;               // false: an adopted process, no pipe to its input
};

class WatchFlowTest : public ::testing::Test {
 protected:
  WatchFlowTest() {
    WatchOptions o;
    o.now = [this] { return host_.now; };
    o.ping = [this](const Context&, std::string_view addr) -> Result<slp::Status> {
      ++pings_;
      if (!answers_) return Error("slp: read frame length: deadline exceeded");
      EXPECT_EQ(addr, "127.0.0.1:25565");
      slp::Status status;
      status.online = players_;
      return status;
    };
    o.sample_process = [this](int64_t pid) -> Result<platform::ProcessUsage> {
      EXPECT_EQ(pid, host_.server.record.pid);
      cpu_ += 2500ms;  // a quarter of each ten-second tick on one processor
      return platform::ProcessUsage{cpu_, 512ull << 20};
    };
    o.processors = 4;
    flow_ = std::make_unique<WatchFlow>(host_, std::move(o));
  }
  // Ticks every ten seconds for `d`.
  void RunFor(std::chrono::nanoseconds d) {
    for (const SysTime end = host_.now + d; host_.now < end; host_.now += 10s) flow_->Tick(Context());
  }

  FakeHost host_;
  bool answers_ = true;
  int players_ = 0;
  int pings_ = 0;
  std::chrono::nanoseconds cpu_{0};
  std::unique_ptr<WatchFlow> flow_;
};

TEST_F(WatchFlowTest, HangIsJudgedOnlyWhileOnlineAndFree) {
  host_.cfg.backup_every_h = 0;
  RunFor(5min);
  EXPECT_TRUE(host_.hung.empty());
  answers_ = false;
  // Not while starting or during an operation (a backup's quiesce): no
  // probe, and the silence before does not count.
  host_.server.state = supervisor::State::kStarting;
  RunFor(5min);
  host_.server.state = supervisor::State::kOnline;
  host_.server.operation = true;
  RunFor(5min);
  EXPECT_TRUE(host_.hung.empty());
  host_.server.operation = false;
  RunFor(80s);
  EXPECT_TRUE(host_.hung.empty());
  RunFor(20s);
  ASSERT_EQ(host_.hung.size(), 1u);
  EXPECT_EQ(host_.hung[0], "hung (no answer for 1m30s)");
  EXPECT_EQ(host_.console.back(),
            "[Agent] The server has not answered for 1m30s although its process runs: stopping it as hung");
  // A timeout of 0 turns it off; a recipe without a probe has none.
  host_.cfg.hang_timeout_s = 0;
  RunFor(10min);
  host_.cfg.hang_timeout_s = 90;
  host_.server.probe.clear();
  RunFor(10min);
  EXPECT_EQ(host_.hung.size(), 1u);
}

TEST_F(WatchFlowTest, ScheduledBackupsWaitForOperationsAndSkips) {
  host_.cfg.backup_every_h = 6;
  host_.newest = kT0 - 5h;
  RunFor(50min);
  EXPECT_EQ(host_.backups, 0);
  // Due now, but another operation runs: put off, not dropped.
  host_.server.operation = true;
  RunFor(20min);
  EXPECT_EQ(host_.backups, 0);
  host_.server.operation = false;
  // The gate taken in between (an install starting): tried again.
  host_.backup_result = Error::WithCause("ui: server busy: install in progress", kErrServerBusy);
  RunFor(10s);
  EXPECT_EQ(host_.backups, 1);
  // Nothing changed: the next try is an interval later.
  host_.backup_result = Error::WithCause("backup: nothing changed since world-1.zip", backup::kErrUnchanged);
  RunFor(10s);
  EXPECT_EQ(host_.backups, 2);
  RunFor(6h - 10s);
  EXPECT_EQ(host_.backups, 2);
  RunFor(10s);
  EXPECT_EQ(host_.backups, 3);
  // Off.
  host_.cfg.backup_every_h = 0;
  RunFor(48h);
  EXPECT_EQ(host_.backups, 3);
}

TEST_F(WatchFlowTest, HealthSamplesWhileTheServerRuns) {
  RunFor(10s);  // the process's baseline
  players_ = 3;
  RunFor(30s);
  host_.server.state = supervisor::State::kStarting;  // no status query while starting
  RunFor(10s);
  host_.server.state = supervisor::State::kStopped;
  RunFor(1min);
  const std::vector<watch::HealthSample> history = flow_->History();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].at, kT0 + 10s);
  EXPECT_DOUBLE_EQ(history[0].cpu_pct, 6.25);  // 2.5 s in 10 s of 4 processors
  EXPECT_EQ(history[0].resident_bytes, 512ull << 20);
  EXPECT_EQ(history[0].players, 3);
  EXPECT_EQ(history[3].players, -1);
  // A new watch over the same server reads the same file.
  WatchOptions o;
  o.now = [this] { return host_.now; };
  o.ping = [](const Context&, std::string_view) -> Result<slp::Status> { return Error("no answer"); };
  o.sample_process = [](int64_t) -> Result<platform::ProcessUsage> { return Error("gone"); };
  WatchFlow again(host_, std::move(o));
  again.Tick(Context());
  EXPECT_EQ(again.History().size(), 4u);
}

TEST_F(WatchFlowTest, TickRateOnTheRecipesCadenceOnlyWhileOnlineAndFree) {
  auto query = watch::CompiledTickQuery::Compile(recipespec::TickQuery{
      .command = "tick query",
      .min_interval_s = 30,
      .reply_timeout_s = 1,
      .tps_pattern = R"(Target tick rate: (\d+\.\d+) per second\.)",
      .mspt_pattern = R"(Average time per tick: (\d+\.\d+)ms)",
      .tps_is_target = true,
      .min_game_version = "1.20.3",
  });
  ASSERT_TRUE(query.ok());
  host_.server.tick_query = *query;
  host_.tick_reply = {
      "[12:00:00] [Server thread/INFO]: The game is running, but can't keep up with the target tick rate",
      "[12:00:00] [Server thread/INFO]: Target tick rate: 20.0 per second.",
      "Average time per tick: 80.0ms (Target: 50.0ms)"};
  auto asked = [&] { return std::count(host_.commands.begin(), host_.commands.end(), "tick query"); };
  RunFor(2min);  // ticks at 0 s to 110 s: asked at once, then every 30 s
  EXPECT_EQ(asked(), 4);
  EXPECT_FALSE(host_.listener) << "the console is watched only while a reply is awaited";
  std::vector<watch::HealthSample> history = flow_->History();
  ASSERT_EQ(history.size(), 11u);
  for (const auto& sample : history) {
    EXPECT_DOUBLE_EQ(sample.tps, 12.5);
    EXPECT_DOUBLE_EQ(sample.mspt, 80.0);
  }
  // Not while starting or stopping, nor during an operation; the last
  // reading leaves the samples after two intervals.
  for (auto state : {supervisor::State::kStarting, supervisor::State::kStopping}) {
    host_.server.state = state;
    RunFor(1min);
  }
  host_.server.state = supervisor::State::kOnline;
  host_.server.operation = true;
  RunFor(1min);
  EXPECT_EQ(asked(), 4);
  history = flow_->History();
  EXPECT_TRUE(std::isnan(history.back().tps));
  EXPECT_TRUE(std::isnan(history.back().mspt));
  // A reply that never comes is no reading (after the reply's bound); one
  // that comes too late is not read either.
  host_.server.operation = false;
  host_.tick_reply.clear();
  RunFor(20s);
  EXPECT_EQ(asked(), 5);
  EXPECT_TRUE(std::isnan(flow_->History().back().mspt));
  while (asked() < 6) {
    flow_->Tick(Context());
    host_.now += 10s;
  }
  ASSERT_TRUE(host_.listener);
  host_.listener(console::ConsoleLine{.text = "Average time per tick: 3.0ms (Target: 50.0ms)"});
  RunFor(10s);
  EXPECT_TRUE(std::isnan(flow_->History().back().mspt));
  // A server pinned to a version without the command is never asked.
  host_.server.record.version = "1.20.2";
  RunFor(2min);
  EXPECT_EQ(asked(), 6);
  host_.server.record.version = "1.21.4";
  host_.tick_reply = {"[12:00:00] [Server thread/INFO]: Target tick rate: 20.0 per second.",
                      "Average time per tick: 4.0ms (Target: 50.0ms)"};
  RunFor(20s);
  EXPECT_EQ(asked(), 7);
  EXPECT_DOUBLE_EQ(flow_->History().back().tps, 20.0);
  EXPECT_DOUBLE_EQ(flow_->History().back().mspt, 4.0);
}

TEST_F(WatchFlowTest, TickQueryIsNotRepeatedToAProcessWhoseInputIsGone) {
  auto query = watch::CompiledTickQuery::Compile(recipespec::TickQuery{
      .command = "tick query",
      .min_interval_s = 30,
      .mspt_pattern = R"(Average time per tick: (\d+\.\d+)ms)",
  });
  ASSERT_TRUE(query.ok());
  host_.server.tick_query = *query;
  host_.stdin_open = false;
  auto asked = [&] { return std::count(host_.commands.begin(), host_.commands.end(), "tick query"); };
  RunFor(5min);
  EXPECT_EQ(asked(), 1) << "one try, not one warning a minute";
  EXPECT_FALSE(host_.listener);
  // The next process (started by this agent) has its input again.
  host_.server.record.pid = 4343;
  host_.stdin_open = true;
  RunFor(10s);
  EXPECT_EQ(asked(), 2);
}

// Daily times in UTC.
class WatchRestartTest : public WatchFlowTest {
 protected:
  WatchRestartTest() : tz_("TZ", std::string("UTC")) { ::tzset(); }
  ~WatchRestartTest() override { ::tzset(); }
  testing::ScopedEnv tz_;
};

TEST_F(WatchRestartTest, AnnouncedInTheGameThenRestarted) {
  host_.cfg.restart_daily_at = "04:00";
  host_.now = kT0 + 3h;
  RunFor(1h + 10s);
  EXPECT_EQ(host_.commands,
            (std::vector<std::string>{"say Server restarts in 10 minutes", "say Server restarts in 5 minutes",
                                      "say Server restarts in 1 minute"}));
  EXPECT_EQ(host_.restarts, 1);
  EXPECT_EQ(host_.console.back(), "[Agent] Daily restart");
  // Once a day.
  RunFor(23h);
  EXPECT_EQ(host_.restarts, 1);
  RunFor(1h);
  EXPECT_EQ(host_.restarts, 2);
}

TEST_F(WatchRestartTest, PutOffWhilePlayersAreOnline) {
  host_.cfg.restart_daily_at = "04:00";
  host_.cfg.restart_max_defer_min = 30;
  host_.server.players = 2;
  host_.now = kT0 + 4h;
  RunFor(10s);
  EXPECT_EQ(host_.console.back(),
            "[Agent] Daily restart put off while players are online (2 online; at the latest at 04:30)");
  // Told again ten minutes before the deadline.
  RunFor(21min);
  EXPECT_EQ(host_.restarts, 0);
  EXPECT_EQ(host_.commands, std::vector<std::string>{"say Server restarts in 10 minutes"});
  // They leave: at once.
  host_.server.players = 0;
  RunFor(10s);
  EXPECT_EQ(host_.restarts, 1);
}

TEST_F(WatchRestartTest, NoBroadcastAndNotDuringAnOperation) {
  host_.cfg.restart_daily_at = "04:00";
  host_.server.broadcast.clear();
  host_.server.operation = true;
  host_.now = kT0 + 3h + 55min;
  RunFor(10min);
  EXPECT_EQ(host_.restarts, 0);
  host_.server.operation = false;
  RunFor(10s);
  EXPECT_EQ(host_.restarts, 1);
  EXPECT_TRUE(host_.commands.empty());
}

}  // namespace
}  // namespace hv::ui
