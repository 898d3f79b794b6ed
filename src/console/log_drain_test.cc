#include "console/log_drain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/format.h"

namespace hv::console {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The gateway's side of the bridge: every batch as it was sent.
struct Batch {
  std::string server_id;
  uint64_t first_seq;
  std::vector<LogLine> lines;
};

class Sink {
 public:
  LogDrain::SendFunc Func() {
    return [this](const std::string& id, uint64_t first, std::span<LogLine> lines) {
      std::lock_guard lock(mu_);
      lines_ += lines.size();
      batches_.push_back({id, first, {lines.begin(), lines.end()}});
      cv_.notify_all();
    };
  }
  // Waits until `n` lines have arrived (the guard only ends a broken test).
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return lines_ >= n; });
  }
  std::vector<Batch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  size_t lines_ = 0;
};

// A ticker fired by the test.
class HandTicker : public Ticker {
 public:
  // Held jointly by the ticker, which the drain owns, and the test, which needs to fire it and to
  // see that it was stopped.
  struct Shared {
    std::mutex mu;
    std::function<void()> fire;
    bool started = false, stopped = false;
  };
  explicit HandTicker(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Start(std::function<void()> fire) override {
    std::lock_guard lock(s_->mu);
    s_->fire = std::move(fire);
    s_->started = true;
  }
  void Stop() override {
    std::lock_guard lock(s_->mu);
    s_->fire = nullptr;
    s_->stopped = true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Returns false before Start and after Stop. `fire` runs under the lock, so Stop cannot return in
// the middle of a call; the drain's callback only sets a flag and notifies, so it does not come
// back for this lock.
bool Fire(HandTicker::Shared& s) {
  std::lock_guard lock(s.mu);
  if (!s.fire) return false;
  s.fire();
  return true;
}

// The fixed time plays no part: the drain stamps lines with its own clock.
ConsoleLine Line(std::string text, Kind kind = Kind::kPlain) {
  return ConsoleLine{"12:00:00", kind, std::move(text)};
}

// No thread is started, so nothing is sent until the test calls Flush.
LogDrain::Options ByHand() {
  LogDrain::Options o;
  o.start = false;
  return o;
}

struct BatchShape {
  uint64_t first_seq;
  size_t size;
  friend bool operator==(const BatchShape&, const BatchShape&) = default;
};
// GoogleTest finds this by its name and prints a failed comparison as {first number, size}.
void PrintTo(const BatchShape& b, std::ostream* os) { *os << "{" << b.first_seq << ", " << b.size << "}"; }

std::vector<BatchShape> Shapes(const std::vector<Batch>& batches) {
  std::vector<BatchShape> out;
  for (const auto& b : batches) out.push_back({b.first_seq, b.lines.size()});
  return out;
}

TEST(LogDrain, SendsInBatchesOfFiftyNumberedFromOne) {
  Sink sink;
  LogDrain drain(sink.Func(), ByHand());
  for (int i = 1; i <= 120; ++i) drain.Push("srv", Line("line " + std::to_string(i)));
  drain.Flush();
  auto batches = sink.Batches();
  EXPECT_EQ(Shapes(batches), (std::vector<BatchShape>{{1, 50}, {51, 50}, {101, 20}}));
  EXPECT_EQ(batches[1].lines[0].text, "line 51");
  EXPECT_EQ(batches[2].lines.back().text, "line 120");
  EXPECT_EQ(batches[0].server_id, "srv");
  drain.Flush();  // nothing pending: nothing sent
  drain.Push("srv", Line("next"));
  drain.Flush();
  EXPECT_EQ(Shapes(sink.Batches()).back(), (BatchShape{121, 1}));
  EXPECT_EQ(drain.Dropped(), 0u);
}

TEST(LogDrain, OverflowDropsTheOldestAndLeavesACountedGap) {
  Sink sink;
  LogDrain drain(sink.Func(), ByHand());
  for (int i = 1; i <= 600; ++i) drain.Push("srv", Line("line " + std::to_string(i)));
  // 600 lines against a limit of 500 drop numbers 1 to 100; 101 to 600 leave in ten batches, the
  // last from 101 + 450 = 551.
  EXPECT_EQ(drain.Dropped(), 100u);
  drain.Flush();
  auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 10u);
  EXPECT_EQ(batches[0].first_seq, 101u);
  EXPECT_EQ(batches[0].lines[0].text, "line 101");
  EXPECT_EQ(batches[9].first_seq, 551u);
  EXPECT_EQ(batches[9].lines.back().text, "line 600");
  // These take numbers 601 to 1101, one over the limit, so the second flush, whose first batch is
  // at index 10, starts at 602.
  for (int i = 1; i <= 501; ++i) drain.Push("srv", Line("more"));
  EXPECT_EQ(drain.Dropped(), 101u);
  drain.Flush();
  EXPECT_EQ(sink.Batches()[10].first_seq, 602u);  // 601 was dropped
}

TEST(LogDrain, ServerSwitchDiscardsWhatIsPendingWithoutCounting) {
  Sink sink;
  LogDrain drain(sink.Func(), ByHand());
  // These take numbers 1 to 3, and the switch to B discards them before a flush.
  for (int i = 0; i < 3; ++i) drain.Push("A", Line("a"));
  drain.Push("B", Line("b"));
  drain.Push("", Line("nobody"));  // ignored, no number taken
  drain.Flush();
  auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].server_id, "B");
  EXPECT_EQ(batches[0].first_seq, 4u);  // the count runs on across servers
  EXPECT_EQ(drain.Dropped(), 0u);
  drain.Push("A", Line("a again"));
  drain.Flush();
  EXPECT_EQ(sink.Batches()[1].first_seq, 5u);
}

TEST(LogDrain, LinesAreStampedLevelledAndRedacted) {
  Sink sink;
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseRfc3339("2026-12-16T09:20:31.25Z", &t));
  LogDrain::Options o = ByHand();
  o.now = [&] { return t; };
  LogDrain drain(sink.Func(), std::move(o));
  const std::string bearer = "[Server thread/WARN]: auth header Authorization: Bearer s3cr3t.t0ken.value end";
  const std::string code = "link with code WDJB-MJHT please";
  // The drain is fed under the ring's lock here. Write classifies the text, while Push keeps the
  // kind it is given.
  ConsoleRing ring([&](const ConsoleLine& l) { drain.Push("srv", l); });
  ring.Write(bearer + "\n");
  ring.Push(Kind::kSys, code);
  ring.Push(Kind::kOk, "ok");
  ring.Write("plain\n");
  drain.Flush();
  auto lines = sink.Batches().at(0).lines;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "[Server thread/WARN]: auth header Authorization: [redacted] end");
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[1].text, "link with code [redacted] please");
  EXPECT_EQ(lines[1].level, "debug");
  EXPECT_EQ(lines[2].level, "info");
  EXPECT_EQ(lines[3].level, "");
  EXPECT_EQ(lines[0].at, t);
  // The console itself keeps the text unchanged.
  auto kept = ring.Replay();
  EXPECT_EQ(kept[0].text, bearer);
  EXPECT_EQ(kept[1].text, code);
}

TEST(LogDrain, KickAtFiftyTickForTheRestCloseForTheEnd) {
  Sink sink;
  auto ticks = std::make_shared<HandTicker::Shared>();
  LogDrain::Options o;
  o.ticker = std::make_unique<HandTicker>(ticks);
  LogDrain drain(sink.Func(), std::move(o));
  // 49 lines wait for a tick; the 50th kicks the loop.
  for (int i = 0; i < 49; ++i) drain.Push("srv", Line("x"));
  for (int i = 0; i < 1; ++i) drain.Push("srv", Line("kick"));
  ASSERT_TRUE(sink.WaitLines(50));
  // Nobody has fired the ticker, so only the 50th line can have woken the loop, and it finds all
  // 50 at once.
  EXPECT_EQ(Shapes(sink.Batches()), (std::vector<BatchShape>{{1, 50}}));
  // Fewer than fifty leave at the next tick.
  for (int i = 0; i < 7; ++i) drain.Push("srv", Line("y"));
  while (!Fire(*ticks)) std::this_thread::yield();  // once the loop has started its ticker
  ASSERT_TRUE(sink.WaitLines(57));
  EXPECT_EQ(Shapes(sink.Batches()).back(), (BatchShape{51, 7}));
  // Close sends what is pending, stops the ticker, and may be called again.
  for (int i = 0; i < 3; ++i) drain.Push("srv", Line("z"));
  // Joins the loop, so the last batch has arrived and `stopped` can be read without waiting or
  // locking.
  drain.Close();
  EXPECT_EQ(Shapes(sink.Batches()).back(), (BatchShape{58, 3}));
  EXPECT_TRUE(ticks->stopped);
  drain.Close();
}

// Without a ticker the loop sleeps while nothing is pending: each line that
// comes after a quiet spell still leaves on the loop's own tick.
TEST(LogDrain, DefaultTicksFlushEveryLineAfterQuietSpells) {
  Sink sink;
  LogDrain::Options o;
  o.flush_every = 1ms;
  LogDrain drain(sink.Func(), std::move(o));
  for (uint64_t round = 1; round <= 20; ++round) {
    drain.Push("srv", Line("alone"));
    ASSERT_TRUE(sink.WaitLines(round)) << "round " << round;
    EXPECT_EQ(Shapes(sink.Batches()).back(), (BatchShape{round, 1}));
  }
  // A long period: a lone line waits for the tick, Close sends it.
  LogDrain::Options hourly;
  hourly.flush_every = std::chrono::hours(1);
  LogDrain slow(sink.Func(), std::move(hourly));
  slow.Push("srv", Line("last"));
  slow.Close();
  EXPECT_EQ(Shapes(sink.Batches()).back(), (BatchShape{1, 1}));
  EXPECT_EQ(sink.Batches().back().lines[0].text, "last");
}

// Many pushers against the running loop: every line is sent once or counted
// as dropped, numbers rise without reuse and each batch is consecutive.
TEST(LogDrain, ConcurrentPushersAgainstTheLoop) {
  Sink sink;
  std::atomic<uint64_t> sent{0};
  uint64_t last_end = 1;
  bool ordered = true;
  {
    LogDrain drain(
        [&](const std::string&, uint64_t first, std::span<LogLine> lines) {
          // Only the loop's thread calls this, so plain variables are safe.
          if (first < last_end) ordered = false;
          last_end = first + lines.size();
          sent += lines.size();
        },
        LogDrain::Options{});
    {
      std::vector<std::jthread> pushers;
      for (int t = 0; t < 8; ++t) {
        pushers.emplace_back([&] {
          for (int i = 0; i < 2000; ++i) drain.Push("srv", Line("line"));
        });
      }
    }
    drain.Close();
    EXPECT_EQ(sent.load() + drain.Dropped(), 16000u);
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last_end, 16001u);
}

}  // namespace
}  // namespace hv::console
