#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(bg.sleep_for(1ms).ok());
}

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = Context().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  auto [grandchild, cancel_gc] = child.with_cancel();
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
  EXPECT_FALSE(parent.done());
  cancel_parent();
  EXPECT_TRUE(parent.err().is(ErrCanceled));
  cancel_parent();  // a second call changes nothing
  EXPECT_TRUE(parent.err().is(ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndCallbacks) {
  auto [ctx, cancel] = Context().with_timeout(30ms);
  std::atomic<bool> fired{false};
  auto cb = ctx.on_done([&] { fired = true; });
  auto start = Context::Clock::now();
  Error e = ctx.sleep_for(10s);
  EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  // The timer thread ends the context even when nobody polls it.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context().with_timeout(1h);
  auto [child, c2] = parent.with_timeout(10h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  auto [expired, c3] = parent.with_deadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(expired.err().is(ErrDeadlineExceeded));
  EXPECT_EQ(expired.remaining(), Context::Clock::duration::zero());
}

TEST(Context, CancelWakesWaitAndSleepFromAnotherThread) {
  auto [ctx, cancel] = Context().with_cancel();
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lk(mu);
  bool got = ctx.wait(cv, lk, [] { return false; });
  EXPECT_FALSE(got);
  EXPECT_TRUE(ctx.err().is(ErrCanceled));
  lk.unlock();
  t.join();
  EXPECT_TRUE(ctx.sleep_for(10s).is(ErrCanceled));
}

TEST(Context, WaitReturnsWhenPredicateHolds) {
  Context ctx;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(ctx.wait(cv, lk, [&] { return ready; }));
  lk.unlock();
  t.join();
  std::unique_lock lk2(mu);
  EXPECT_FALSE(ctx.wait_for(cv, lk2, 5ms, [] { return false; }));
  EXPECT_FALSE(ctx.done());
}

TEST(Context, StopTokenLinksJthread) {
  std::stop_source src;
  auto [ctx, cancel] = Context().with_stop_token(src.get_token());
  EXPECT_FALSE(ctx.done());
  src.request_stop();
  EXPECT_TRUE(ctx.err().is(ErrCanceled));
}

TEST(Context, CallbackOnEndedContextRunsAtOnceAndUnregisters) {
  auto [ctx, cancel] = Context().with_cancel();
  int calls = 0;
  {
    auto cb = ctx.on_done([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);  // unregistered before the end
  auto cb2 = ctx.on_done([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hv
