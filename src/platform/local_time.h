// The calendar time of a moment: in the machine's time zone with that zone's
// offset from UTC at the moment, or in UTC. POSIX: localtime_r and
// tm_gmtoff; Windows: localtime_s, the offset taken from the local fields
// themselves (the C runtime's struct tm carries none).
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <ctime>

namespace hv::platform {

struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC, daylight saving included
};

LocalTime ToLocalTime(std::time_t t);
std::tm ToUtcTime(std::time_t t);

}  // namespace hv::platform
