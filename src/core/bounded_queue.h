// BoundedQueue<T>: a fixed-capacity FIFO shared between threads. Producers
// never block: TryPush refuses an item when the queue is full (the caller
// drops it), PushEvicting makes room by discarding the oldest entry.
// Consumers wait with a Context, so a cancelled or expired wait returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace hv {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item` unless the queue is full or closed; never waits. Returns
  // whether the item was queued.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Adds `item`, discarding the oldest entry first when the queue is full;
  // never waits. Returns the number of entries discarded (0 or 1). A closed
  // queue (or one of capacity 0) takes nothing and reports 0.
  std::size_t PushEvicting(T item) {
    std::size_t evicted = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || capacity_ == 0) return 0;
      if (items_.size() >= capacity_) {
        items_.pop_front();
        evicted = 1;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return evicted;
  }

  // The oldest item, if any; never waits.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for an item. Returns nothing when `ctx` ends first, or when the
  // queue is closed and empty.
  std::optional<T> Pop(const Context& ctx = Context()) {
    std::unique_lock lock(mu_);
    ctx.Wait(cv_, lock, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // As pop(), giving up also after `d`.
  std::optional<T> PopFor(const Context& ctx, Context::Clock::duration d) {
    std::unique_lock lock(mu_);
    ctx.WaitFor(cv_, lock, d, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Refuses further pushes and wakes every waiter; queued items can still be
  // taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace hv
