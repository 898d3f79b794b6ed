/*
 * Checks when a token may open a session and when it is due for refresh, with a 10 min margin and
 * times computed from a fixed kNow. Expiries are in the server's clock, so the cases with an
 * offset show that local time is shifted before it is compared. The draw is passed in, which makes
 * each refresh point exact.
 */
#include "gateway/internal/token_cache.h"

#include <gtest/gtest.h>

namespace hv::gateway::internal {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const system_clock::time_point kNow{2'000'000'000s};

TEST(TokenCache, SessionsOpenOnlyWithATokenBeyondTheMargin) {
  struct Case {
    const char* name;
    std::string jwt;
    std::chrono::nanoseconds left;  // server expiry minus now
    std::chrono::nanoseconds offset;
    bool usable;
  };
  // In the last row 20 min remain by the local clock, but the server is 11 min ahead, which leaves
  // 9 min, under the margin.
  const Case cases[] = {
      {"none yet", "", 1h, 0s, false},
      {"an hour left", "a", 1h, 0s, true},
      {"just beyond the margin", "a", 10min + 1s, 0s, true},
      {"at the margin", "a", 10min, 0s, false},
      {"expired", "a", -1s, 0s, false},
      {"the server's clock is ahead", "a", 20min, 11min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenCache cache(10min);
    cache.Store(tokens::AccessToken{c.jwt, kNow + c.left, c.offset}, kNow, 0.0);
    std::optional<std::string> jwt = cache.Usable(kNow);
    EXPECT_EQ(jwt.has_value(), c.usable);
    EXPECT_EQ(jwt.value_or(""), c.usable ? c.jwt : "");
    // A draw of 0 gives no lead, so the refresh falls due exactly when the token stops being
    // usable.
    EXPECT_EQ(cache.RefreshDue(kNow), !c.usable);
  }
}

TEST(TokenCache, RefreshesAreSpreadOverHalfAMarginBeforeIt) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds life;  // server expiry minus now at the mint
    std::chrono::nanoseconds offset;
    double r;
    std::chrono::nanoseconds due;  // before the expiry, in the server's clock
  };
  // The window is 5 min for an hour's life, so a draw of 0.999 adds 299.7 s to the margin; a 15
  // min life has a 2.5 min window and adds 149.85 s.
  const Case cases[] = {
      {"an hour, earliest draw", 1h, 0s, 0.0, 10min},
      {"an hour, halfway", 1h, 0s, 0.5, 12min + 30s},
      {"an hour, latest draw", 1h, 0s, 0.999, 10min + 299700ms},
      {"an hour with the server's clock ahead", 1h, 7min, 0.5, 12min + 30s},
      {"a quarter of an hour: half of its last five minutes", 15min, 0s, 0.999, 10min + 149850ms},
      {"under the margin: due at once", 5min, 0s, 0.999, 10min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenCache cache(10min);
    const system_clock::time_point expiry = kNow + c.offset + c.life;
    cache.Store(tokens::AccessToken{"a", expiry, c.offset}, kNow, c.r);
    // Local time at which the server's clock shows `before` the expiry.
    auto local = [&](std::chrono::nanoseconds before) { return expiry - before - c.offset; };
    // The 5 min token was due before it was minted, so it has no earlier moment to check.
    if (c.life > c.due) {
      EXPECT_FALSE(cache.RefreshDue(local(c.due) - 1ms));
    }
    EXPECT_TRUE(cache.RefreshDue(local(c.due)));
    EXPECT_TRUE(cache.RefreshDue(kNow + c.life));
    // A session still opens with it until the margin.
    if (c.life > 10min) {
      EXPECT_EQ(cache.Usable(local(10min) - 1ms), "a");
    }
    EXPECT_EQ(cache.Usable(local(10min)), std::nullopt);
  }
}

TEST(TokenCache, DropForgetsTheToken) {
  TokenCache cache(10min);
  // The offset is nonzero so that the last check can tell a full reset from one that clears only
  // the JWT.
  cache.Store(tokens::AccessToken{"a", kNow + 1h, 5s}, kNow, 0.7);
  EXPECT_EQ(cache.Get().jwt, "a");
  cache.Drop();
  EXPECT_EQ(cache.Usable(kNow), std::nullopt);
  EXPECT_TRUE(cache.RefreshDue(kNow));
  EXPECT_EQ(cache.Get().jwt, "");
  EXPECT_EQ(cache.Get().server_time_offset, 0s);
}

}  // namespace
}  // namespace hv::gateway::internal
