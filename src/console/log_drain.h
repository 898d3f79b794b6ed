// The log drain: console lines on their way to the gateway, numbered,
// redacted and sent in batches from one thread of their own, so that a
// server that prints fast never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/ring.h"

namespace hv::console {

// One line as the gateway receives it (the bridge's LogLine).
struct LogLine {
  std::chrono::system_clock::time_point at;  // when it was pushed
  std::string level;                         // "info", "debug", "warn" or ""
  std::string text;                          // redacted

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// "ok" -> "info", "sys" -> "debug", "warn" -> "warn", plain -> "".
std::string_view LevelOf(Kind kind);

// Fires `fire` every period until stopped. Tests give one they fire by
// hand; without one the drain's loop keeps the period itself and sleeps
// while no line is pending.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Start(std::function<void()> fire) = 0;
  // After Stop returns, `fire` is not called again.
  virtual void Stop() = 0;
};

inline constexpr std::size_t kMaxPending = 500;
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::chrono::seconds kDefaultFlushEvery{2};

class LogDrain {
 public:
  // The bridge's SendLogs: server id, the first line's sequence number and
  // the lines, which it may move from (the drain reuses their buffer).
  // Called only from the drain's thread, outside its lock.
  using SendFunc =
      std::function<void(const std::string& server_id, uint64_t first_seq, std::span<LogLine> lines)>;

  struct Options {
    std::chrono::nanoseconds flush_every{0};  // 0 or negative: 2 seconds
    TimeSource now;                           // stamps LogLine::at; the system clock by default
    std::unique_ptr<Ticker> ticker;           // the loop's own ticks of flush_every by default
    bool start = true;                        // tests may flush by hand instead
  };

  // Starts the loop at once (NewLogDrain).
  explicit LogDrain(SendFunc send, Options options);
  explicit LogDrain(SendFunc send) : LogDrain(std::move(send), Options{}) {}
  ~LogDrain();

  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;

  // Queues one console line of `server_id` (ignored when empty). Never
  // waits for the network. Lock order: may be called under a ring's lock.
  void Push(std::string_view server_id, const ConsoleLine& line);

  // Sends what is pending and ends the loop; later calls do nothing.
  void Close();

  // Lines discarded because more than 500 were pending.
  uint64_t Dropped() const;

  // One flush, as the loop does it (for tests that do not start the loop).
  void Flush();

 private:
  void Run();
  // Returns with wake_mu_ held once the loop has a reason to flush or stop.
  void WaitForTick(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point& next_tick);

  SendFunc send_;
  std::chrono::nanoseconds flush_every_;
  TimeSource now_;
  std::unique_ptr<Ticker> ticker_;

  mutable std::mutex mu_;
  std::string server_id_;         // guarded by mu_
  std::vector<LogLine> pending_;  // guarded by mu_; at most kMaxPending
  std::vector<LogLine> spare_;    // guarded by mu_; empty, kept for its capacity
  uint64_t first_seq_ = 1;        // guarded by mu_
  uint64_t next_seq_ = 1;         // guarded by mu_
  uint64_t dropped_ = 0;          // guarded by mu_

  // The loop's wake-ups: a kick (50 pending), a tick, or the end; and the
  // first line after a flush, to a loop that sleeps without ticking.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool kick_ = false;   // guarded by wake_mu_; at most one queued
  bool tick_ = false;   // guarded by wake_mu_
  bool stop_ = false;   // guarded by wake_mu_
  bool lines_ = false;  // guarded by wake_mu_; a line came since the last flush began
  bool idle_ = false;   // guarded by wake_mu_; the loop sleeps until a line comes
  std::once_flag close_once_;
  std::thread loop_;
};

}  // namespace hv::console
