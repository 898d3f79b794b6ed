/*
 * Carries console lines from the threads that push them to `send_` on one loop thread. Push
 * stamps, redacts and queues a line under mu_ and wakes the loop at 50 pending; the ticker wakes
 * it for smaller amounts; Flush takes the whole queue and sends it in batches with no lock held.
 * mu_ guards the queue and its numbers, wake_mu_ the wake-up flags, and the two are never held
 * together. Whenever mu_ is free, first_seq_ + pending_.size() equals next_seq_.
 */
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

namespace {

class ThreadTicker : public Ticker {
 public:
  explicit ThreadTicker(std::chrono::nanoseconds period) : period_(period) {}
  ~ThreadTicker() override { Stop(); }

  void Start(std::function<void()> fire) override {
    thread_ = std::jthread([this, fire = std::move(fire)](std::stop_token stop) {
      auto next = std::chrono::steady_clock::now() + period_;
      std::unique_lock lock(mu_);
      while (!stop.stop_requested()) {
        // The predicate is never true, so this sleeps until `next` or a stop request and returns
        // false either way; the check below tells the two apart.
        if (cv_.wait_until(lock, stop, next, [] { return false; })) break;
        if (stop.stop_requested()) break;
        lock.unlock();
        fire();
        lock.lock();
        // Like a ticker that drops the ticks a slow receiver missed.
        next += period_;
        // With a 2 s period, a tick due at 10 s whose `fire` ends at 15 s moves `next` to 12 s,
        // already past, so it becomes 17 s.
        if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period_;
      }
    });
  }

  // The join is what ensures that `fire` is not running once this returns, so Stop must not be
  // called from `fire` itself.
  void Stop() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::chrono::nanoseconds period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Ticker> MakeTicker(std::chrono::nanoseconds period) {
  return std::make_unique<ThreadTicker>(period);
}

LogDrain::LogDrain(SendFunc send, Options options)
    : send_(std::move(send)),
      flush_every_(options.flush_every > std::chrono::nanoseconds::zero() ? options.flush_every
                                                                          : kDefaultFlushEvery),
      now_(std::move(options.now)),
      ticker_(std::move(options.ticker)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!ticker_) ticker_ = MakeTicker(flush_every_);
  // One over the limit, because Push appends before it trims.
  pending_.reserve(kMaxPending + 1);
  if (options.start) loop_ = std::thread([this] { Run(); });
}

LogDrain::~LogDrain() { Close(); }

void LogDrain::Push(std::string_view server_id, const ConsoleLine& line) {
  if (server_id.empty()) return;
  // Done before mu_ is taken, so redaction does not lengthen the time it is held; now_ may run on
  // several threads at once.
  LogLine out{now_(), std::string(LevelOf(line.kind)), redact::Redact(line.text)};
  bool kick = false;
  {
    std::lock_guard lock(mu_);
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
      // The 501st pending line removes the oldest: with numbers 1 to 501 queued, first_seq_
      // becomes 2 and dropped_ 1.
      const std::size_t excess = pending_.size() - kMaxPending;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
      first_seq_ += excess;
      dropped_ += excess;
    }
    kick = pending_.size() >= kBatchSize;
  }
  if (kick) {
    {
      // Setting the flag under wake_mu_ keeps the wake-up from being lost between the loop's check
      // and its sleep.
      std::lock_guard lock(wake_mu_);
      kick_ = true;
    }
    wake_cv_.notify_one();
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
    pending_.reserve(kMaxPending + 1);
    first = first_seq_;
    first_seq_ = next_seq_;
  }
  if (server_id.empty() || lines.empty()) return;
  for (std::size_t i = 0; i < lines.size(); i += kBatchSize) {
    const std::size_t end = std::min(lines.size(), i + kBatchSize);
    std::vector<LogLine> batch(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(i)),
                               std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(end)));
    send_(server_id, first + i, std::move(batch));
  }
}

void LogDrain::Run() {
  ticker_->Start([this] {
    {
      std::lock_guard lock(wake_mu_);
      tick_ = true;
    }
    wake_cv_.notify_one();
  });
  for (;;) {
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait(lock, [this] { return stop_ || kick_ || tick_; });
    // Leaving the loop releases wake_mu_. The ticker's callback takes that lock, so stopping the
    // ticker while holding it could wait forever.
    if (stop_) break;
    // A flag set later, during Flush, stays set and starts another round at once.
    kick_ = false;
    tick_ = false;
    lock.unlock();
    Flush();
  }
  Flush();
  ticker_->Stop();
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
