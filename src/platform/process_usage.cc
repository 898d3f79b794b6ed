/*
 * Turns two cumulative samples into a percentage of the whole machine.
 */
#include "platform/process_usage.h"

#include <algorithm>

namespace hv::platform {

double CpuSharePct(const ProcessUsage& before, const ProcessUsage& after, std::chrono::nanoseconds elapsed,
                   int processors) {
  if (elapsed.count() <= 0 || after.cpu_time < before.cpu_time) return 0;
  const double used = static_cast<double>((after.cpu_time - before.cpu_time).count());
  // A processor count below 1 is taken as 1, so the divisor stays above zero.
  const double available = static_cast<double>(elapsed.count()) * std::max(processors, 1);
  return std::clamp(100.0 * used / available, 0.0, 100.0);
}

}  // namespace hv::platform
