// What a running process uses: its processor time so far and the memory it
// holds in RAM, read from the operating system. Windows: GetProcessTimes
// (user + kernel) and GetProcessMemoryInfo (the working set). POSIX:
// utime + stime and the resident set of /proc/<pid>/stat.
//
// A sample is cumulative; a share of the machine's processors comes from two
// samples and the time between them (CpuSharePct).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace hv::platform {

struct ProcessUsage {
  // User plus kernel time the process has run on any processor since it began.
  std::chrono::nanoseconds cpu_time{0};
  // Bytes of the process's memory resident in RAM (the working set on Windows).
  std::uint64_t resident_bytes = 0;
};

// Samples process `pid`. kErrProcessNotFound (process.h) when no such process
// runs or it has ended; other failures are wrapped as
// "process usage <pid>: ...".
Result<ProcessUsage> SampleProcessUsage(std::int64_t pid);

// The share of the machine's `processors` that the process used between two
// samples taken `elapsed` apart, in percent of the whole machine (0 to 100):
// one busy processor of four is 25. 0 when no time passed or the counter went
// back (another process with the same pid).
double CpuSharePct(const ProcessUsage& before, const ProcessUsage& after, std::chrono::nanoseconds elapsed,
                   int processors);

namespace internal {
// The usage in /proc/<pid>/stat text `stat`, with the kernel's clock ticks per
// second and page size; an error for a malformed line. The process's name
// (the second field) may hold spaces and parentheses.
Result<ProcessUsage> ProcessUsageFromStat(std::string_view stat, long ticks_per_second, long page_size);
}  // namespace internal

}  // namespace hv::platform
