/*
 * Splits a time into calendar fields, for the local zone with its offset or for UTC.
 */
#include "platform/local_time.h"

namespace hv::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
  ::localtime_r(&t, &out.tm);
  out.utc_offset = out.tm.tm_gmtoff;
  return out;
}

std::tm ToUtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

}  // namespace hv::platform
