// BoundedQueue<T>: a fixed-capacity FIFO shared between threads. Producers
// never block: try_push refuses an item when the queue is full (the caller
// drops it), push_evicting makes room by discarding the oldest entry.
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
  bool try_push(T item) {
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
  std::size_t push_evicting(T item) {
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
  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Waits for an item. Returns nothing when `ctx` ends first, or when the
  // queue is closed and empty.
  std::optional<T> pop(const Context& ctx = Context()) {
    std::unique_lock lock(mu_);
    ctx.wait(cv_, lock, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  // As pop(), giving up also after `d`.
  std::optional<T> pop_for(const Context& ctx, Context::Clock::duration d) {
    std::unique_lock lock(mu_);
    ctx.wait_for(cv_, lock, d, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  // Refuses further pushes and wakes every waiter; queued items can still be
  // taken.
  void close() {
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
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> take_locked() {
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
