#include <cstdint>

#include "core/format.h"
#include "platform/local_time.h"

namespace hv::platform {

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
