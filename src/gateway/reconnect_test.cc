/*
 * Drives the reconnect decisions with made-up session times and fixed draws, so no test sleeps or
 * reads a clock. A draw of 0.5 cancels the jitter and leaves exact doublings to compare, while
 * draws near 0 and 1 probe the ends of a range. The counter carries over between calls, so each
 * scenario starts with its own Reconnect.
 */
#include "gateway/internal/reconnect.h"

#include <gtest/gtest.h>

#include <vector>

#include "gateway/gwclient.h"

namespace hv::gateway::internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kT0{1000s};

// AfterSession looks only at the difference of the two times, so the start can stay at kT0.
SessionEnd Lasted(std::chrono::nanoseconds d, Clock::time_point at = kT0, bool unauthenticated = false) {
  return SessionEnd{.started = at, .ended = at + d, .unauthenticated = unauthenticated};
}

TEST(Reconnect, FailuresDoubleTheWaitUpToTheCap) {
  Reconnect r(1s, 5min);
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<int> attempts;
  for (int i = 0; i < 11; ++i) {
    NextAttempt next = r.AfterSession(Lasted(0s), 0.5);
    waits.push_back(next.backoff);
    attempts.push_back(next.attempt);
    EXPECT_FALSE(next.drop_token);
  }
  // The ninth wait is 256 s; the next doubling would be 512 s, so the cap holds it at 300 s while
  // the attempt number keeps growing.
  EXPECT_EQ(waits,
            (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(Reconnect, AHealthySessionStartsTheCounterAgain) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lasted;
    int attempt;
    std::chrono::nanoseconds backoff;
  };
  // After three quick failures the counter stands at 3; after a healthy
  // session the first wait is spread (r = 0.5: halfway from 0.75 s to 30 s).
  const Case cases[] = {
      {"shorter than the stable time", kStableSession - 1ns, 3, 8s},
      {"exactly the stable time", kStableSession, 0, 15375ms},
      {"a long session", 45s, 0, 15375ms},
  };
  // One nanosecond short is still a failure and waits 1 s * 2^3 = 8 s. The other rows wait 750 ms
  // + 29250 ms / 2 = 15375 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect r(1s, 5min);
    for (int i = 0; i < 3; ++i) r.AfterSession(Lasted(0s), 0.5);
    NextAttempt next = r.AfterSession(Lasted(c.lasted), 0.5);
    EXPECT_EQ(next.attempt, c.attempt);
    EXPECT_EQ(next.backoff, c.backoff);
    // And the counter goes on from there: the next quick failure doubles.
    NextAttempt after = r.AfterSession(Lasted(0s), 0.5);
    EXPECT_EQ(after.attempt, c.attempt + 1);
    EXPECT_EQ(after.backoff, JitteredBackoff(1s, 5min, c.attempt + 1, 0.5));
  }
}

TEST(Reconnect, TheFirstWaitAfterAHealthySessionIsSpread) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds base;
    std::chrono::nanoseconds cap;
    std::chrono::nanoseconds shortest;  // r = 0
    std::chrono::nanoseconds longest;   // r -> 1
  };
  // Jitter runs from 0.75 to 1.25 of the wait. The cap applies before it, so a 1 min base is cut
  // to 20 s and may still wait up to 25 s.
  const Case cases[] = {
      {"defaults", 1s, 5min, 750ms, kFirstRetrySpread},
      {"a cap below the spread", 1s, 10s, 750ms, 10s},
      {"a base whose jitter is wider", 40s, 5min, 30s, 50s},
      {"a base above the cap", 1min, 20s, 15s, 25s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect r(c.base, c.cap);
    EXPECT_EQ(r.AfterSession(Lasted(1h), 0.0).backoff, c.shortest);
    // The second hour-long session resets the counter again, so both draws sample the same range.
    const std::chrono::nanoseconds high = r.AfterSession(Lasted(1h), 0.999999).backoff;
    EXPECT_LT(high, c.longest);
    EXPECT_GT(high, c.longest - 1ms);
  }
}

TEST(Reconnect, JitterAndTheTokenDrop) {
  Reconnect r(1s, 5min);
  NextAttempt low = r.AfterSession(Lasted(0s, kT0, /*unauthenticated=*/true), 0.0);
  EXPECT_TRUE(low.drop_token);
  EXPECT_EQ(low.backoff, 750ms);
  // The first call left the counter at 1, so this wait centres on 2 s and stays under 2.5 s.
  NextAttempt high = r.AfterSession(Lasted(0s), 0.999);
  EXPECT_FALSE(high.drop_token);
  EXPECT_GT(high.backoff, 2s);
  EXPECT_LT(high.backoff, 2500ms);
}

}  // namespace
}  // namespace hv::gateway::internal
