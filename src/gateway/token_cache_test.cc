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
    cache.Store(tokens::AccessToken{c.jwt, kNow + c.left, c.offset});
    std::optional<std::string> jwt = cache.Usable(kNow);
    EXPECT_EQ(jwt.has_value(), c.usable);
    EXPECT_EQ(jwt.value_or(""), c.usable ? c.jwt : "");
    EXPECT_EQ(cache.RefreshDue(kNow), !c.usable);
  }
}

TEST(TokenCache, DropForgetsTheToken) {
  TokenCache cache(10min);
  cache.Store(tokens::AccessToken{"a", kNow + 1h, 5s});
  EXPECT_EQ(cache.Get().jwt, "a");
  cache.Drop();
  EXPECT_EQ(cache.Usable(kNow), std::nullopt);
  EXPECT_TRUE(cache.RefreshDue(kNow));
  EXPECT_EQ(cache.Get().jwt, "");
  EXPECT_EQ(cache.Get().server_time_offset, 0s);
}

}  // namespace
}  // namespace hv::gateway::internal
