/*
 * Holds tasks at a gate so that the numbers running, waiting and dropped can be checked at known
 * moments without timed sleeps.
 */
#include "app/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hv::app {
namespace {

// A gate that tasks wait at until the test opens it, counting who is inside.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    // Wakes WaitInside; the second notification, after the gate opens, is for WaitPassed.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
    ++passed_;
    cv_.notify_all();
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    // Waits for equality, so `n` must be a count that holds still, such as the worker bound while
    // the gate is closed.
    cv_.wait(lock, [&] { return inside_ == n; });
  }
  void WaitPassed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return passed_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int max_inside_ = 0;
  int passed_ = 0;
};

TEST(AppTaskGroup, RunsAtMostTheBoundAndQueuesTheRest) {
  Gate gate;
  TaskGroup group(3);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(group.Post([&] { gate.Pass(); }));
  gate.WaitInside(3);
  // 10 posted less the 3 held at the gate.
  EXPECT_EQ(group.Waiting(), 7u);
  gate.Open();
  gate.WaitPassed(10);
  EXPECT_EQ(gate.MaxInside(), 3);
  EXPECT_EQ(group.Shutdown(), 0u);
}

TEST(AppTaskGroup, ShutdownDropsWaitingTasksAndJoinsRunningOnes) {
  Gate gate;
  TaskGroup group(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    group.Post([&] {
      gate.Pass();
      ++ran;
    });
  }
  gate.WaitInside(1);
  size_t dropped = 0;
  // Shutdown blocks on the held task, so it needs its own thread while the gate is still closed.
  std::thread closer([&] { dropped = group.Shutdown(); });
  while (group.Waiting() != 0) std::this_thread::yield();
  // An empty queue shows that Shutdown has passed its locked section, which also set the closed
  // flag.
  EXPECT_FALSE(group.Post([&] { ++ran; }));
  gate.Open();
  closer.join();
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(ran.load(), 1);  // the running task finished before Shutdown returned
  EXPECT_EQ(group.Shutdown(), 0u);
}

TEST(AppTaskGroup, ABoundOfZeroStillRunsTasks) {
  std::atomic<int> ran{0};
  {
    // The bound is raised to 1 worker.
    TaskGroup group(0);
    group.Post([&] { ++ran; });
    while (ran.load() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace hv::app
