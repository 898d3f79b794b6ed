#include "console/log_drain.h"

#include <stop_token>
#include <utility>

#include "redact/redact.h"

namespace hv::console {

std::string_view LevelOf(Kind kind) {
  switch (kind) {
    case Kind::kOk:
      return "info";
    case Kind::kSys:
      return "debug";
    case Kind::kWarn:
      return "warn";
    case Kind::kPlain:
      break;
  }
  return "";
}

LogDrain::LogDrain(SendFunc send, Options options)
    : send_(std::move(send)),
      flush_every_(options.flush_every > std::chrono::nanoseconds::zero() ? options.flush_every
                                                                          : kDefaultFlushEvery),
      now_(std::move(options.now)),
      ticker_(std::move(options.ticker)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (options.start) loop_ = std::thread([this] { Run(); });
}

LogDrain::~LogDrain() { Close(); }

void LogDrain::Push(std::string_view server_id, const ConsoleLine& line) {
  if (server_id.empty()) return;
  LogLine out{now_(), std::string(LevelOf(line.kind)), redact::Redact(line.text)};
  bool kick = false;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = pending_.empty();
    if (server_id != server_id_) {
      // A new server: what is pending belongs to the old one and is
      // discarded (a gap that is not counted as dropped).
      server_id_ = std::string(server_id);
      pending_.clear();
      first_seq_ = next_seq_;
    }
    pending_.push_back(std::move(out));
    ++next_seq_;
    if (pending_.size() > kMaxPending) {
      const std::size_t excess = pending_.size() - kMaxPending;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
      first_seq_ += excess;
      dropped_ += excess;
    }
    kick = pending_.size() >= kBatchSize;
  }
  if (kick || first) {
    bool wake = false;
    {
      std::lock_guard lock(wake_mu_);
      if (kick) kick_ = true;
      if (first) lines_ = true;
      // A loop that waits for its next tick needs no wake-up for a line.
      wake = kick || idle_;
    }
    if (wake) wake_cv_.notify_one();
  }
}

void LogDrain::Flush() {
  std::string server_id;
  std::vector<LogLine> lines;
  uint64_t first = 0;
  {
    std::lock_guard lock(mu_);
    server_id = server_id_;
    lines.swap(pending_);
    // The buffer of an earlier flush takes the next lines: its capacity
    // has grown to what a flush carries, so pushes rarely allocate.
    pending_.swap(spare_);
    first = first_seq_;
    first_seq_ = next_seq_;
  }
  if (!server_id.empty()) {
    for (std::size_t i = 0; i < lines.size(); i += kBatchSize) {
      const std::size_t end = std::min(lines.size(), i + kBatchSize);
      send_(server_id, first + i, std::span<LogLine>(lines).subspan(i, end - i));
    }
  }
  lines.clear();
  std::lock_guard lock(mu_);
  if (lines.capacity() > spare_.capacity()) spare_.swap(lines);
}

void LogDrain::WaitForTick(std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point& next_tick) {
  for (;;) {
    if (stop_ || kick_ || tick_) return;
    if (ticker_) {
      wake_cv_.wait(lock, [this] { return stop_ || kick_ || tick_; });
      continue;
    }
    if (!lines_) {
      // Nothing pending: sleep until a line comes, not from tick to tick.
      idle_ = true;
      wake_cv_.wait(lock, [this] { return stop_ || kick_ || lines_; });
      idle_ = false;
      continue;
    }
    // Ticks keep the grid of a ticker that never stopped, so a line waits
    // no longer than it did for one.
    if (const auto now = std::chrono::steady_clock::now(); next_tick <= now) {
      next_tick += (now - next_tick) / flush_every_ * flush_every_ + flush_every_;
    }
    if (!wake_cv_.wait_until(lock, next_tick, [this] { return stop_ || kick_; })) {
      tick_ = true;
      next_tick += flush_every_;
    }
  }
}

void LogDrain::Run() {
  if (ticker_) {
    ticker_->Start([this] {
      {
        std::lock_guard lock(wake_mu_);
        tick_ = true;
      }
      wake_cv_.notify_one();
    });
  }
  auto next_tick = std::chrono::steady_clock::now() + flush_every_;
  for (;;) {
    std::unique_lock lock(wake_mu_);
    WaitForTick(lock, next_tick);
    if (stop_) break;
    kick_ = false;
    tick_ = false;
    // Cleared before the flush: a line pushed after it sets it again.
    lines_ = false;
    lock.unlock();
    Flush();
  }
  Flush();
  if (ticker_) ticker_->Stop();
}

void LogDrain::Close() {
  // A second caller waits here until the first has joined the loop.
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(wake_mu_);
      stop_ = true;
    }
    wake_cv_.notify_one();
    if (loop_.joinable()) loop_.join();
  });
}

uint64_t LogDrain::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace hv::console
