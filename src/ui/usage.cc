#include "ui/usage.h"

#include <utility>

#include "platform/hardware.h"

namespace hv::ui {

UsageSampler::UsageSampler(UsageSamplerOptions options) : options_(std::move(options)) {
  if (options_.every <= std::chrono::nanoseconds::zero()) options_.every = kUsageInterval;
  if (options_.unwatched_every <= std::chrono::nanoseconds::zero())
    options_.unwatched_every = kUnwatchedUsageInterval;
  if (!options_.watched) options_.watched = [] { return true; };
  if (!options_.sample) options_.sample = platform::SampleProcessUsage;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (options_.processors <= 0) options_.processors = platform::LogicalProcessors();
}

UsageSampler::~UsageSampler() { Stop(); }

void UsageSampler::Start(PidFunc pid, SinkFunc sink) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  auto [ctx, cancel] = Context().WithCancel();
  cancel_ = cancel;
  woken_ = false;
  thread_ =
      std::jthread([this, ctx = ctx, pid = std::move(pid), sink = std::move(sink)] { Run(ctx, pid, sink); });
}

void UsageSampler::Stop() {
  std::jthread thread;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();
  if (thread.joinable()) thread.join();
}

bool UsageSampler::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void UsageSampler::Wake() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    woken_ = true;
  }
  wake_cv_.notify_all();
}

bool UsageSampler::WaitForNext(const Context& ctx) {
  const auto wait = options_.watched() ? options_.every : options_.unwatched_every;
  std::unique_lock lock(mu_);
  ctx.WaitFor(wake_cv_, lock, std::chrono::duration_cast<Context::Clock::duration>(wait),
              [this] { return woken_; });
  woken_ = false;
  return ctx.done();
}

void UsageSampler::Run(const Context& ctx, const PidFunc& pid, const SinkFunc& sink) {
  int64_t last_pid = 0;
  platform::ProcessUsage last{};
  std::chrono::steady_clock::time_point last_at{};
  do {
    const int64_t now_pid = pid();
    auto usage = now_pid > 0 ? options_.sample(now_pid) : Result<platform::ProcessUsage>(Error("no process"));
    const auto at = options_.now();
    if (!usage.ok()) {
      last_pid = 0;
      continue;
    }
    ServerUsage reading;
    reading.pid = now_pid;
    reading.resident_bytes = usage->resident_bytes;
    if (now_pid == last_pid) {
      reading.cpu_known = true;
      reading.cpu_pct = platform::CpuSharePct(last, *usage, at - last_at, options_.processors);
    }
    last_pid = now_pid;
    last = *usage;
    last_at = at;
    if (ctx.done()) break;
    sink(reading);
  } while (!WaitForNext(ctx));
}

}  // namespace hv::ui
