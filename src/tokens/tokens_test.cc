/*
 * Checks when an access token counts as expired and how a device token survives a trip through
 * JSON. The expiry cases share one fixed clock reading, so no result depends on real time.
 * Timestamps are written in the local zone, so the tests that compare their text set TZ and call
 * tzset before formatting.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hv::tokens {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The cases pin expires_in - offset <= margin as the rule for expired. A server clock 3100 s ahead
// leaves 3600 - 3100 = 500 s, inside the 600 s margin; one 400 s behind turns 300 s into 700 s,
// outside it.
TEST(AccessToken, ExpiredCountsOffsetAndMargin) {
  const system_clock::time_point now{1'000'000s};
  struct Case {
    const char* name;
    std::chrono::seconds expires_in;  // server expiry relative to now
    std::chrono::seconds offset;
    std::chrono::seconds margin;
    bool expired;
  };
  const Case cases[] = {
      {"plenty of time", 3600s, 0s, 600s, false},
      {"just inside the margin", 599s, 0s, 600s, true},
      {"exactly at the margin", 600s, 0s, 600s, true},
      {"one second beyond the margin", 601s, 0s, 600s, false},
      {"server clock ahead eats the time", 3600s, 3100s, 600s, true},
      {"server clock behind gives time", 300s, -400s, 600s, false},
      {"zero expiry (epoch)", -1'000'000s, 0s, 600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessToken t{"jwt", now + c.expires_in, c.offset};
    EXPECT_EQ(t.Expired(now, c.margin), c.expired);
  }
}

TEST(DeviceToken, JsonKeysInOrderAndRoundTrip) {
  setenv("TZ", "UTC", 1);
  tzset();
  DeviceToken t{"dev-1", "refresh-x", std::nullopt, system_clock::time_point{1'765'876'831s + 123456789ns}};
  EXPECT_EQ(DeviceTokenJson(t), R"({"device_id":"dev-1","refresh_token":"refresh-x","scopes":null,)"
                                R"("obtained_at":"2025-12-16T09:20:31.123456789Z"})");
  t.scopes = std::vector<std::string>{"agent", "relay"};
  auto back = ParseDeviceToken(DeviceTokenJson(t));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->device_id, "dev-1");
  EXPECT_EQ(back->refresh_token, "refresh-x");
  EXPECT_EQ(back->scopes, t.scopes);
  EXPECT_EQ(back->obtained_at, t.obtained_at);
}

TEST(DeviceToken, LocalZoneOffsetIsWritten) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // A whole second is written without a fraction, and 500 ms becomes .5 with no trailing zeros.
  EXPECT_EQ(FormatRfc3339NanoLocal(system_clock::time_point{1'765'876'831s}), "2025-12-16T10:20:31+01:00");
  EXPECT_EQ(FormatRfc3339NanoLocal(system_clock::time_point{1'765'876'831s + 500ms}),
            "2025-12-16T10:20:31.5+01:00");
  // TZ belongs to the whole process, so Berlin must not leak into later tests.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(DeviceToken, ParseRejectsWrongShapes) {
  EXPECT_FALSE(ParseDeviceToken("not json").ok());
  EXPECT_FALSE(ParseDeviceToken("[1]").ok());
  EXPECT_FALSE(ParseDeviceToken(R"({"device_id": 5})").ok());
  // Absent keys are no parse error; Complete() is what tells a partial token from a usable one.
  auto partial = ParseDeviceToken(R"({"device_id":"d"})");
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->Complete());
}

}  // namespace
}  // namespace hv::tokens
