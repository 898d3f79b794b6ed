/*
 * Checks BoundedQueue's order and its full, empty and closed cases, mostly on one thread, with a
 * producer thread where a pop has to wait.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  // Taking 1 freed a slot, so 4 fits and comes out after 2.
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 4);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, PushEvictingDropsTheOldest) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.PushEvicting(1), 0u);
  EXPECT_EQ(q.PushEvicting(2), 0u);
  EXPECT_EQ(q.PushEvicting(3), 1u);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
}

TEST(BoundedQueue, PopWaitsForAnItemOrTheContext) {
  BoundedQueue<int> q(4);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPush(7);
  });
  EXPECT_EQ(q.Pop(), 7);
  producer.join();

  auto [ctx, cancel] = Context().WithCancel();
  // Cancelled before the pop, so Pop returns nothing although the queue is still open and empty.
  cancel();
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  EXPECT_EQ(q.PopFor(Context(), 1ms), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.Close();
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.PushEvicting(3), 0u);
  // The item queued before Close is still delivered.
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);  // closed and empty: does not wait
}

}  // namespace
}  // namespace hv
