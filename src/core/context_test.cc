/*
 * Exercises contexts through their public interface with the real clock and real threads:
 * cancellation down a chain, deadlines, waits and callbacks. Timeouts of milliseconds provoke an
 * ending, while those of seconds or hours are bounds that a passing run does not wait out.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms).ok());
}

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [grandchild, cancel_gc] = child.WithCancel();
  // Runs the links on this thread before returning, so the grandchild's error can be checked at
  // once without waiting.
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.err().Is(kErrCanceled));
  EXPECT_FALSE(parent.done());
  cancel_parent();
  EXPECT_TRUE(parent.err().Is(kErrCanceled));
  cancel_parent();  // a second call changes nothing
  EXPECT_TRUE(parent.err().Is(kErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndCallbacks) {
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  // Atomic because the callback may run on the timer thread, or on this one if SleepFor notices
  // the passed deadline first.
  std::atomic<bool> fired{false};
  auto cb = ctx.OnDone([&] { fired = true; });
  auto start = Context::Clock::now();
  Error e = ctx.SleepFor(10s);
  EXPECT_TRUE(e.Is(kErrDeadlineExceeded));
  // The sleep should end near 30ms; 5s leaves room for a slow machine yet is well short of the 10s
  // asked for.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  // The timer thread ends the context even when nobody polls it.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

// The timer thread waits for the earliest deadline it knows: one added
// later ends on time whether it comes before or after the others.
TEST(Context, EachDeadlineEndsOnItsOwnTime) {
  // Added first so that the timer thread may already be waiting for 1h when the 20ms deadline
  // arrives and has to wake it. The 40ms one then normally lands behind the top of the heap.
  auto [late, c1] = Context().WithTimeout(1h);
  auto [early, c2] = Context().WithTimeout(20ms);
  auto [middle, c3] = Context().WithTimeout(40ms);
  for (const Context* ctx : {&early, &middle}) {
    // Nobody polls the context: only the timer thread can end it.
    std::promise<void> ended;
    std::future<void> seen = ended.get_future();
    // Declared after the promise, so it is unregistered before the promise goes away.
    auto cb = ctx->OnDone([&] { ended.set_value(); });
    EXPECT_EQ(seen.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(ctx->err().Is(kErrDeadlineExceeded));
  }
  EXPECT_FALSE(late.done());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context().WithTimeout(1h);
  auto [child, c2] = parent.WithTimeout(10h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // Already past, so Derive ends it without the timer, and Remaining turns about -1s into zero.
  auto [expired, c3] = parent.WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(expired.err().Is(kErrDeadlineExceeded));
  EXPECT_EQ(expired.Remaining(), Context::Clock::duration::zero());
}

TEST(Context, CancelWakesWaitAndSleepFromAnotherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lk(mu);
  // The thread never notifies cv and the predicate never holds, so only the stop token can end
  // this wait.
  bool got = ctx.Wait(cv, lk, [] { return false; });
  EXPECT_FALSE(got);
  EXPECT_TRUE(ctx.err().Is(kErrCanceled));
  lk.unlock();
  t.join();
  EXPECT_TRUE(ctx.SleepFor(10s).Is(kErrCanceled));
}

TEST(Context, WaitReturnsWhenPredicateHolds) {
  Context ctx;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // The thread may set the flag before or after the wait begins; both work, since the predicate is
  // checked under mu.
  std::thread t([&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(ctx.Wait(cv, lk, [&] { return ready; }));
  // Released here because lk2 below locks the same mutex on this thread.
  lk.unlock();
  t.join();
  std::unique_lock lk2(mu);
  EXPECT_FALSE(ctx.WaitFor(cv, lk2, 5ms, [] { return false; }));
  EXPECT_FALSE(ctx.done());
}

TEST(Context, StopTokenLinksJthread) {
  std::stop_source src;
  auto [ctx, cancel] = Context().WithStopToken(src.get_token());
  EXPECT_FALSE(ctx.done());
  // Calls the link on this thread. A foreign token carries no reason, so the context reports
  // cancellation.
  src.request_stop();
  EXPECT_TRUE(ctx.err().Is(kErrCanceled));
}

TEST(Context, CallbackOnEndedContextRunsAtOnceAndUnregisters) {
  auto [ctx, cancel] = Context().WithCancel();
  int calls = 0;
  {
    auto cb = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);  // unregistered before the end
  // The context has ended, so the callback runs inside OnDone and a plain int is enough.
  auto cb2 = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hv
