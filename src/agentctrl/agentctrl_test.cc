/*
 * Tests the registry's slots, first on local Registry objects and at the end through the free
 * functions that share one process-wide instance. The callbacks record into locals captured by
 * reference, so a test has to be done with them before those locals go away. Besides plain
 * delivery, the cases cover emptied slots, callbacks that change the registry while they run, and
 * replacement under concurrent calls. The two sentinel errors are checked separately, by identity
 * and not by text.
 */
#include "agentctrl/agentctrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

namespace hv::agentctrl {
namespace {

// Stands in where only the object's identity matters: each command returns an empty Error, which
// means success, and does nothing.
class NullCommander : public Commander {
 public:
  Error BackupServer() override { return {}; }
  std::string CurrentServerID() override { return id; }
  Error InstallServer(const InstallRequest&) override { return {}; }
  Error RestartServer() override { return {}; }
  Error SendConsole(std::string_view, bool) override { return {}; }
  Error StartServer() override { return {}; }
  Error StopServer() override { return {}; }
  std::string id;
};

using Report = std::tuple<std::string, std::string, std::string, std::optional<int64_t>, std::string, bool>;

TEST(AgentctrlSentinels, TextsAndIdentityThroughWrapping) {
  EXPECT_EQ(kErrServerNotRunning.message(), "agentctrl: server is not running");
  EXPECT_EQ(kErrNeedsConfirmation.message(), "agentctrl: destructive command requires confirmation");
  // Two layers of wrapping, so that Is() has to look past more than the outermost one.
  Error wrapped = Wrap(Wrap(kErrServerNotRunning, "ui: "), "stop: ");
  EXPECT_TRUE(wrapped.Is(kErrServerNotRunning));
  EXPECT_FALSE(wrapped.Is(kErrNeedsConfirmation));
  // A new Error with the same text must not match, so callers cannot replace the sentinel with a
  // copy of its message.
  EXPECT_FALSE(Error("agentctrl: server is not running").Is(kErrServerNotRunning));
}

TEST(AgentctrlRegistry, StartsEmptyAndSwallowsReportsAndLines) {
  Registry r;
  EXPECT_EQ(r.Current(), nullptr);
  EXPECT_NO_THROW(r.ReportState("a", "online", "", 1, "slp", false));
  EXPECT_NO_THROW(r.SendLogs(LogBatch{"a", 1, {LogLine{{}, "info", "hello"}}}));

  // Emptied again, the slots swallow as before: what they held is neither
  // called nor kept.
  int calls = 0;
  // Counts owners: each callback below captures a copy, so the count is 3 with the local one and
  // falls back to 1 once the registry has let go of both.
  auto held = std::make_shared<int>(0);
  r.Register(std::make_shared<NullCommander>());
  r.RegisterReporter([&calls, held](std::string_view, std::string_view, std::string_view,
                                    std::optional<int64_t>, std::string_view, bool) { ++calls; });
  r.RegisterLogSender([&calls, held](const LogBatch&) { ++calls; });
  EXPECT_EQ(held.use_count(), 3);
  r.Register(nullptr);
  // A null argument becomes an empty std::function. Calling one throws std::bad_function_call, so
  // the registry has to treat it as nothing registered, which the EXPECT_NO_THROW lines below
  // confirm.
  r.RegisterReporter(nullptr);
  r.RegisterLogSender(nullptr);
  EXPECT_EQ(r.Current(), nullptr);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_NO_THROW(r.ReportState("a", "online", "", 1, "slp", false));
  EXPECT_NO_THROW(r.SendLogs(LogBatch{"a", 2, {}}));
  EXPECT_EQ(calls, 0);
}

TEST(AgentctrlRegistry, RegisterReplacesTheCommander) {
  Registry r;
  auto first = std::make_shared<NullCommander>();
  auto second = std::make_shared<NullCommander>();
  r.Register(first);
  EXPECT_EQ(r.Current(), first);
  r.Register(second);
  EXPECT_EQ(r.Current(), second);
  r.Register(second);  // the service registers itself again: same object
  EXPECT_EQ(r.Current(), second);
}

TEST(AgentctrlRegistry, ReportStateAndSendLogsPassTheirArgumentsThrough) {
  Registry r;
  std::vector<Report> reports;
  std::vector<LogBatch> batches;
  // The arguments are views that need not outlive the call, so Report stores them as strings.
  r.RegisterReporter([&](std::string_view id, std::string_view state, std::string_view detail,
                         std::optional<int64_t> count, std::string_view source,
                         bool first) { reports.emplace_back(id, state, detail, count, source, first); });
  r.RegisterLogSender([&](const LogBatch& b) { batches.push_back(b); });

  r.ReportState("srv-1", "online", "up", 3, "slp", true);
  // No count is passed as std::nullopt, which must arrive as such and not as 0.
  r.ReportState("srv-1", "stopped", "", std::nullopt, "", false);
  const LogBatch batch{
      "srv-1",
      42,
      {LogLine{std::chrono::system_clock::time_point(std::chrono::seconds(5)), "warn", "Can't keep up!"}}};
  r.SendLogs(batch);

  // ASSERT rather than EXPECT, because the lines after it index into the vector.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], Report("srv-1", "online", "up", 3, "slp", true));
  EXPECT_EQ(reports[1], Report("srv-1", "stopped", "", std::nullopt, "", false));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], batch);
}

// The lock is released before the slot's function runs: a reporter that
// touches every slot of its own registry finishes instead of deadlocking.
TEST(AgentctrlRegistry, CallsOutWithoutHoldingTheLock) {
  Registry r;
  auto commander = std::make_shared<NullCommander>();
  int replaced_calls = 0;
  int sender_calls = 0;
  r.RegisterReporter([&](std::string_view, std::string_view, std::string_view, std::optional<int64_t>,
                         std::string_view, bool) {
    // Register needs the lock exclusively. Were ReportState still holding it shared on this
    // thread, this call could not proceed.
    r.Register(commander);
    EXPECT_EQ(r.Current(), commander);
    // Replaces the very function that is running. The call in progress keeps its own shared
    // pointer to it, so the captures used by SendLogs below are still alive.
    r.RegisterReporter([&](std::string_view, std::string_view, std::string_view, std::optional<int64_t>,
                           std::string_view, bool) { ++replaced_calls; });
    r.SendLogs(LogBatch{});
  });
  r.RegisterLogSender([&](const LogBatch&) {
    ++sender_calls;
    r.RegisterLogSender([](const LogBatch&) {});
  });

  // The first report runs the outer reporter, which sends one batch and installs its successor
  // without calling it, hence 1 and 0. The second report reaches only the successor.
  r.ReportState("a", "online", "", std::nullopt, "", false);
  EXPECT_EQ(sender_calls, 1);
  EXPECT_EQ(replaced_calls, 0);
  r.ReportState("a", "online", "", std::nullopt, "", false);
  EXPECT_EQ(replaced_calls, 1);
}

// A reporter replaced while another thread is inside it stays alive until
// that call returns (the sanitizer build catches a use after free).
TEST(AgentctrlRegistry, ReplacingAReporterDuringCallsIsSafe) {
  Registry r;
  std::atomic<int64_t> total{0};
  auto make = [&](int64_t weight) {
    // Each reporter owns its payload through the closure alone, so releasing the closure too early
    // would make the read of element 63 touch freed memory.
    auto payload = std::make_shared<std::vector<int64_t>>(64, weight);
    return [&total, payload](std::string_view, std::string_view, std::string_view, std::optional<int64_t>,
                             std::string_view, bool) { total += (*payload)[63]; };
  };
  r.RegisterReporter(make(1));
  std::atomic<bool> stop{false};
  // Declared after the registry, `total` and `stop`, so the threads are joined before anything
  // they use is destroyed.
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) r.ReportState("a", "online", "", std::nullopt, "", false);
    });
  }
  // The replacements race calls that are running: wait for the callers to
  // be inside, and go on until many calls met the replacing.
  while (total.load() == 0) std::this_thread::yield();
  const int64_t before = total.load();
  // Makes at least 2000 replacements and goes on until the total has grown by 1000. The weights
  // alternate between 1 and 2, so that growth stands for at least 500 calls.
  for (int i = 0; i < 2000 || total.load() - before < 1000; ++i) r.RegisterReporter(make(1 + i % 2));
  // Must come before clear(), which joins the threads: their loops watch this flag and not the
  // jthread's stop token.
  stop = true;
  callers.clear();
  EXPECT_GE(total.load() - before, 1000);
}

TEST(AgentctrlProcess, FreeFunctionsUseTheProcessRegistry) {
  auto commander = std::make_shared<NullCommander>();
  Register(commander);
  EXPECT_EQ(Current(), commander);
  EXPECT_EQ(Process().Current(), commander);
  int calls = 0;
  RegisterReporter([&](std::string_view id, std::string_view, std::string_view, std::optional<int64_t>,
                       std::string_view, bool) {
    EXPECT_EQ(id, "x");
    ++calls;
  });
  // Adds 10 where the reporter adds 1, so the expected 11 shows that each ran exactly once.
  RegisterLogSender([&](const LogBatch& b) { calls += static_cast<int>(b.first_seq); });
  ReportState("x", "online", "", std::nullopt, "", false);
  SendLogs(LogBatch{"x", 10, {}});
  EXPECT_EQ(calls, 11);
  // The process registry outlives this test, and both callbacks refer to the local `calls`, so
  // they have to be removed before it returns.
  RegisterReporter(nullptr);
  RegisterLogSender(nullptr);
  ReportState("x", "online", "", std::nullopt, "", false);
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace hv::agentctrl
