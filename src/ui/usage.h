// What the mounted server's process uses, for the page: its share of the
// machine's processors and the memory it holds in RAM, sampled from the
// operating system every few seconds while a page looks at them. While
// nobody looks, the sampler takes no readings of its own (an idle agent
// should not wake for them): the watch's samples, offered to it every ten
// seconds, keep the figures current instead.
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
  // Whether someone looks at the readings now (a reading every `every`
  // then, else none until woken); asked before each wait. Default: always.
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
  // A sample of process `pid` that someone else took (the watch's): a
  // reading as the sampler's own, when `pid` is the process it follows.
  // Does nothing while stopped. Never call it from inside the sink.
  void Offer(int64_t pid, const Result<platform::ProcessUsage>& usage);

 private:
  void Run(const Context& ctx);
  // Waits for the next reading; true when the context ended.
  bool WaitForNext(const Context& ctx);
  // The reading of one sample, given to the sink; under reading_mu_.
  void ReadLocked(int64_t pid, const Result<platform::ProcessUsage>& usage);

  UsageSamplerOptions options_;
  mutable std::mutex mu_;  // guards the fields below
  std::jthread thread_;
  CancelFunc cancel_;
  std::condition_variable_any wake_cv_;
  bool woken_ = false;
  // The readings, from the sampler's thread and from Offer: the functions
  // of the running sampler (empty while stopped) and the last sample.
  std::mutex reading_mu_;  // guards the fields below; never taken while mu_ is held
  PidFunc pid_;
  SinkFunc sink_;
  int64_t last_pid_ = 0;
  platform::ProcessUsage last_{};
  std::chrono::steady_clock::time_point last_at_{};
};

}  // namespace hv::ui
