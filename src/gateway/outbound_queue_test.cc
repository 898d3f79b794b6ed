/*
 * Checks the queue's order, limits and eviction from one thread, using the returned kinds and the
 * messages left over. Small builders give each message a short name by kind and number, and
 * draining the queue turns its contents into a list of those names, so an expectation reads as the
 * exact order from head to tail.
 */
#include "gateway/outbound_queue.h"

#include <gtest/gtest.h>

namespace hv::gateway {
namespace {

using agentgw::v1::AgentToServer;

AgentToServer Report(int n) {
  AgentToServer m;
  m.mutable_status()->set_server_id("r" + std::to_string(n));
  return m;
}
AgentToServer CommandResult(int n) {
  AgentToServer m;
  m.mutable_result()->set_command_id("c" + std::to_string(n));
  return m;
}
AgentToServer Logs(int n) {
  AgentToServer m;
  m.mutable_logs()->set_server_id("l" + std::to_string(n));
  return m;
}
// Reads the name from the field the matching builder filled: "r" for reports, "c" for results, "l"
// for log batches.
std::string Name(const AgentToServer& m) {
  switch (KindOf(m)) {
    case MessageKind::kStateReport:
      return m.status().server_id();
    case MessageKind::kResult:
      return m.result().command_id();
    case MessageKind::kLogBatch:
      return m.logs().server_id();
    default:
      return "?";
  }
}
// Empties the queue, so size checks have to come before it.
std::vector<std::string> Drain(OutboundQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.TryPop()) out.push_back(Name(*m));
  return out;
}

// The last six pushes each find 64 reports and evict the oldest, so r0 to r5 go and r6 becomes the
// head.
TEST(OutboundQueue, SeventyReportsLeaveTheNewestSixtyFour) {
  OutboundQueue q(64);
  for (int i = 0; i < 70; ++i) q.PushEvicting(Report(i));
  auto names = Drain(q);
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names.front(), "r6");
  EXPECT_EQ(names.back(), "r69");
}

// TryPush() never evicts, not even an older log batch to make room for a newer one.
TEST(OutboundQueue, LogBatchToAFullQueueIsRefused) {
  OutboundQueue q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.TryPush(Logs(i)));
  EXPECT_FALSE(q.TryPush(Logs(3)));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"l0", "l1", "l2"}));
}

// Each case fills the capacity of 4 exactly, so the setup evicts nothing and the fifth message
// forces exactly one eviction.
TEST(OutboundQueue, EvictionOrderKeepsResults) {
  struct Case {
    const char* name;
    std::vector<AgentToServer> before;
    AgentToServer pushed;
    MessageKind evicted;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"oldest log batch goes first",
       {CommandResult(0), Report(0), Logs(0), Logs(1)},
       Report(1),
       MessageKind::kLogBatch,
       {"c0", "r0", "l1", "r1"}},
      {"then the oldest report",
       {CommandResult(0), Report(0), CommandResult(1), Report(1)},
       CommandResult(2),
       MessageKind::kStateReport,
       {"c0", "c1", "r1", "c2"}},
      {"a burst of reports never pushes out a result",
       {CommandResult(0), Report(0), Report(1), Report(2)},
       Report(3),
       MessageKind::kStateReport,
       {"c0", "r1", "r2", "r3"}},
      {"only results: the oldest result",
       {CommandResult(0), CommandResult(1), CommandResult(2), CommandResult(3)},
       Report(0),
       MessageKind::kResult,
       {"c1", "c2", "c3", "r0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueue q(4);
    for (const auto& m : c.before) EXPECT_FALSE(q.PushEvicting(m).has_value());
    auto evicted = q.PushEvicting(c.pushed);
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(evicted.has_value());
    EXPECT_EQ(*evicted, c.evicted);
    EXPECT_EQ(Drain(q), c.after);
  }
}

// The first return fills the queue to c9, r0, r1. The second makes it c8, c9, r0, r1, one over the
// capacity of 3, and the oldest report, r0, gives way although both results stand ahead of it.
TEST(OutboundQueue, PutBackGoesToTheHead) {
  OutboundQueue q(3);
  q.PushEvicting(Report(0));
  q.PushEvicting(Report(1));
  EXPECT_FALSE(q.PutBack(CommandResult(9)).has_value());
  EXPECT_EQ(q.size(), 3u);
  auto evicted = q.PutBack(CommandResult(8));
  ASSERT_TRUE(evicted.has_value());
  EXPECT_EQ(*evicted, MessageKind::kStateReport);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"c8", "c9", "r1"}));
}

// No step here really waits. An empty queue with a deadline of now gives up at once, and a
// cancelled context returns nothing but leaves the report queued. A live context then gets that
// report immediately, despite its one-hour limit.
TEST(OutboundQueue, PopWaitsUntilTheGivenTimeOrTheContext) {
  OutboundQueue q(2);
  EXPECT_FALSE(q.PopUntil(Context(), std::chrono::steady_clock::now()).has_value());
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  q.PushEvicting(Report(1));
  EXPECT_FALSE(q.PopUntil(ctx, std::chrono::steady_clock::now() + std::chrono::hours(1)).has_value());
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.PopUntil(Context(), std::chrono::steady_clock::now() + std::chrono::hours(1)).has_value());
}

}  // namespace
}  // namespace hv::gateway
