// What the mounted server's process uses, for the page: its share of the
// machine's processors and the memory it holds in RAM, sampled from the
// operating system every few seconds while a page looks at them, and at the
// watch's cadence otherwise (nobody sees them then; an idle agent should not
// wake for them).
//
//   UsageSampler sampler({});
//   sampler.Start([&] { return CurrentPid(); }, [&](const ServerUsage& u) { Show(u); });
//   ...
//   sampler.Stop();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/result.h"
#include "platform/process_usage.h"

namespace hv::ui {

inline constexpr std::chrono::seconds kUsageInterval{3};
// While nobody looks: the watch's tick.
inline constexpr std::chrono::seconds kUnwatchedUsageInterval{10};

// One reading: `cpu_known` once two samples of the same process were taken.
struct ServerUsage {
  int64_t pid = 0;
  bool cpu_known = false;
  double cpu_pct = 0;  // of the whole machine, 0 to 100
  uint64_t resident_bytes = 0;
  friend bool operator==(const ServerUsage&, const ServerUsage&) = default;
};

struct UsageSamplerOptions {
  std::chrono::nanoseconds every{kUsageInterval};
  std::chrono::nanoseconds unwatched_every{kUnwatchedUsageInterval};
  // Whether someone looks at the readings now (`every` then, else
  // `unwatched_every`); asked before each wait. Default: always.
  std::function<bool()> watched;
  // Injectable for tests; defaults: platform::SampleProcessUsage, the steady
  // clock, platform::LogicalProcessors().
  std::function<Result<platform::ProcessUsage>(int64_t pid)> sample;
  std::function<std::chrono::steady_clock::time_point()> now;
  int processors = 0;
};

// Samples at once and then every interval, on its own thread, between Start
// and Stop, and at once when woken. A pid of 0 (no process yet) or a process that cannot be read
// gives no reading; another pid starts over (its first reading has no CPU
// share yet).
class UsageSampler {
 public:
  using PidFunc = std::function<int64_t()>;
  using SinkFunc = std::function<void(const ServerUsage& usage)>;

  explicit UsageSampler(UsageSamplerOptions options = {});
  ~UsageSampler();  // stops
  UsageSampler(const UsageSampler&) = delete;
  UsageSampler& operator=(const UsageSampler&) = delete;

  // Does nothing while running. `pid` and `sink` run on the sampler's thread.
  void Start(PidFunc pid, SinkFunc sink);
  // Ends the thread and waits for it; the sink hears nothing afterwards. Never
  // call it from inside the sink.
  void Stop();
  bool Running() const;
  // Takes the next reading now rather than at the end of the wait (someone
  // began to look). Does nothing while stopped.
  void Wake();

 private:
  void Run(const Context& ctx, const PidFunc& pid, const SinkFunc& sink);
  // Waits for the next reading; true when the context ended.
  bool WaitForNext(const Context& ctx);

  UsageSamplerOptions options_;
  mutable std::mutex mu_;  // guards the fields below
  std::jthread thread_;
  CancelFunc cancel_;
  std::condition_variable_any wake_cv_;
  bool woken_ = false;
};

}  // namespace hv::ui
