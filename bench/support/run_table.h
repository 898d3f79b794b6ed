// Google Benchmark's console table, with the runs kept by benchmark name so
// that a benchmark's main can print its figures beside their goals once the
// table is out.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace hv::bench {

class RunTable : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) runs_[run.run_name.function_name] = run;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Wall seconds per iteration of the benchmark `name` (its function's
  // name), or 0 when it did not run.
  double Seconds(const std::string& name) const {
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.iterations == 0) return 0;
    return it->second.real_accumulated_time / static_cast<double>(it->second.iterations);
  }
  // A counter of the benchmark `name` ("items_per_second" for the rate of
  // SetItemsProcessed), or 0.
  double Counter(const std::string& name, const std::string& counter) const {
    auto it = runs_.find(name);
    if (it == runs_.end()) return 0;
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? 0 : c->second.value;
  }

 private:
  std::map<std::string, Run> runs_;
};

}  // namespace hv::bench
