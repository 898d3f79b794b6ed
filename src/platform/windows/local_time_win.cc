#include <cstdint>

#include "platform/local_time.h"

namespace hv::platform {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
  ::localtime_s(&out.tm, &t);
  // The local fields read as if they were UTC, less the moment itself.
  const std::int64_t as_utc = DaysFromCivil(out.tm.tm_year + 1900, static_cast<unsigned>(out.tm.tm_mon + 1),
                                            static_cast<unsigned>(out.tm.tm_mday)) *
                                  86400 +
                              out.tm.tm_hour * 3600 + out.tm.tm_min * 60 + out.tm.tm_sec;
  out.utc_offset = static_cast<long>(as_utc - static_cast<std::int64_t>(t));
  return out;
}

std::tm ToUtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

}  // namespace hv::platform
