#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.h"

namespace hv::platform {
namespace {

// The zone rules come from TZ, in the form both C runtimes read: US Eastern
// with the default daylight-saving rules.
TEST(LocalTime, OffsetFollowsTheZoneAndItsDaylightSaving) {
  testing::ScopedEnv tz("TZ", "EST5EDT");
  ::tzset();
  struct Case {
    std::time_t t;
    int utc_hour;
    int year, month, day, hour;  // local
    long offset;
  };
  const Case cases[] = {
      {1768478400, 12, 2026, 1, 15, 7, -5 * 3600},   // 2026-01-15T12:00:00Z
      {1784116800, 12, 2026, 7, 15, 8, -4 * 3600},   // 2026-07-15T12:00:00Z, daylight saving
      {1767236400, 3, 2025, 12, 31, 22, -5 * 3600},  // 2026-01-01T03:00:00Z, the year before locally
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const LocalTime local = ToLocalTime(c.t);
    EXPECT_EQ(local.tm.tm_year + 1900, c.year);
    EXPECT_EQ(local.tm.tm_mon + 1, c.month);
    EXPECT_EQ(local.tm.tm_mday, c.day);
    EXPECT_EQ(local.tm.tm_hour, c.hour);
    EXPECT_EQ(local.utc_offset, c.offset);
    EXPECT_EQ(ToUtcTime(c.t).tm_hour, c.utc_hour);
  }
  tz.Set(nullptr);
  ::tzset();
}

}  // namespace
}  // namespace hv::platform
