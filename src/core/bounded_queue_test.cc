#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushRefusesWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_TRUE(q.try_push(4));
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_EQ(q.try_pop(), 4);
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(BoundedQueue, PushEvictingDropsTheOldest) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.push_evicting(1), 0u);
  EXPECT_EQ(q.push_evicting(2), 0u);
  EXPECT_EQ(q.push_evicting(3), 1u);
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_EQ(q.try_pop(), 3);
}

TEST(BoundedQueue, PopWaitsForAnItemOrTheContext) {
  BoundedQueue<int> q(4);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.try_push(7);
  });
  EXPECT_EQ(q.pop(), 7);
  producer.join();

  auto [ctx, cancel] = Context().with_cancel();
  cancel();
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  EXPECT_EQ(q.pop_for(Context(), 1ms), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  BoundedQueue<int> q(4);
  q.try_push(1);
  q.close();
  EXPECT_FALSE(q.try_push(2));
  EXPECT_EQ(q.push_evicting(3), 0u);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), std::nullopt);  // closed and empty: does not wait
}

}  // namespace
}  // namespace hv
