/*
 * Takes readings of one process on its own thread and hands them to a sink. Samples taken
 * elsewhere come in through Offer and share the same last step, ReadLocked. Run reads first and
 * waits afterwards, so Start is followed by a reading at once. reading_mu_ is held from the pid
 * lookup to the end of the sink call, which keeps the two sources from mixing; mu_ covers the
 * thread, its cancel function and the wake flag.
 */
#include "ui/usage.h"

#include <utility>

#include "platform/hardware.h"

namespace hv::ui {

UsageSampler::UsageSampler(UsageSamplerOptions options) : options_(std::move(options)) {
  if (options_.every <= std::chrono::nanoseconds::zero()) options_.every = kUsageInterval;
  if (!options_.sample) options_.sample = platform::SampleProcessUsage;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (options_.processors <= 0) options_.processors = platform::LogicalProcessors();
  if (!options_.watched) options_.watched = [] { return true; };
}

UsageSampler::~UsageSampler() { Stop(); }

void UsageSampler::Start(PidFunc pid, SinkFunc sink) {
  std::lock_guard reading(reading_mu_);
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  pid_ = std::move(pid);
  sink_ = std::move(sink);
  last_pid_ = 0;
  auto [ctx, cancel] = Context().WithCancel();
  cancel_ = cancel;
  woken_ = false;
  thread_ = std::jthread([this, ctx = ctx] { Run(ctx); });
}

void UsageSampler::Stop() {
  std::jthread thread;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
    cancel = std::move(cancel_);
  }
  // Joined with neither mutex held, since the loop takes both and could otherwise never finish.
  // Cancelling comes first because an unwatched wait has no time limit.
  if (cancel) cancel();
  if (thread.joinable()) thread.join();
  // An offer under way ends before this returns; later ones find no sink.
  std::lock_guard reading(reading_mu_);
  pid_ = nullptr;
  sink_ = nullptr;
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

void UsageSampler::Offer(int64_t pid, const Result<platform::ProcessUsage>& usage) {
  std::lock_guard reading(reading_mu_);
  if (!sink_ || pid <= 0 || pid_() != pid) return;
  ReadLocked(pid, usage);
}

bool UsageSampler::WaitForNext(const Context& ctx) {
  const bool watched = options_.watched();
  std::unique_lock lock(mu_);
  const auto woken = [this] { return woken_; };
  if (watched) {
    ctx.WaitFor(wake_cv_, lock, std::chrono::duration_cast<Context::Clock::duration>(options_.every), woken);
  } else {
    ctx.Wait(wake_cv_, lock, woken);
  }
  // A Wake during the reading leaves woken_ set, so the wait above ends at once. Several before
  // this point merge into one reading.
  woken_ = false;
  return ctx.done();
}

void UsageSampler::ReadLocked(int64_t pid, const Result<platform::ProcessUsage>& usage) {
  const auto at = options_.now();
  if (!usage.ok()) {
    last_pid_ = 0;
    return;
  }
  ServerUsage reading;
  reading.pid = pid;
  reading.resident_bytes = usage->resident_bytes;
  // 2 s of CPU time over 1 s on 4 processors gives 50. A failed sample sets last_pid_ to 0, so the
  // next good one reports memory only.
  if (pid == last_pid_) {
    reading.cpu_known = true;
    reading.cpu_pct = platform::CpuSharePct(last_, *usage, at - last_at_, options_.processors);
  }
  last_pid_ = pid;
  last_ = *usage;
  last_at_ = at;
  sink_(reading);
}

void UsageSampler::Run(const Context& ctx) {
  do {
    std::lock_guard reading(reading_mu_);
    if (ctx.done()) break;
    const int64_t pid = pid_();
    if (pid > 0) {
      ReadLocked(pid, options_.sample(pid));
    } else {
      last_pid_ = 0;
    }
  } while (!WaitForNext(ctx));
}

}  // namespace hv::ui
