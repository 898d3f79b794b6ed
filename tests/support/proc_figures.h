// What /proc says a process costs: its resident size and private dirty
// memory, its threads, its CPU time and how often its threads woke up, and
// the mappings that hold its resident pages. The benchmarks sample agents
// with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hv::testing {

struct ProcFigures {
  long rss_kib = -1;            // VmRSS: what a task manager shows
  long private_dirty_kib = -1;  // Private_Dirty of smaps_rollup: the pages no one else could share
  int threads = 0;
  // Voluntary and involuntary context switches, summed over the threads
  // alive now (a thread that ended takes its count with it).
  uint64_t switches = 0;
  double cpu_s = 0;  // user and system time of the whole process
};

// The figures of `pid` now; the thread `skip_tid` (a sampler inside the
// process) is left out of `switches`.
ProcFigures SampleProc(pid_t pid, pid_t skip_tid = 0);

// One file (or "[anon]", "[heap]", "[stack]") and the resident pages of all
// its mappings.
struct MappingFigures {
  std::string name;
  long rss_kib = 0;
  long private_dirty_kib = 0;
  int mappings = 0;
};

// The `n` files that hold the most resident pages of `pid`, most first.
std::vector<MappingFigures> TopMappings(pid_t pid, size_t n);

// "<n> ... <name>" lines for TopMappings, for a benchmark's report.
std::string MappingsReport(const std::vector<MappingFigures>& top);

}  // namespace hv::testing
