/*
 * Runs posted tasks on a fixed set of threads that share a queue, a flag and one mutex: Post
 * appends and wakes a worker, Work takes from the front and runs the task unlocked, and Shutdown
 * sets the flag, empties the queue and joins the threads.
 */
#include "app/task_group.h"

#include <algorithm>
#include <utility>

namespace hv::app {

TaskGroup::TaskGroup(size_t max_running) {
  const size_t n = std::max<size_t>(max_running, 1);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

TaskGroup::~TaskGroup() { Shutdown(); }

bool TaskGroup::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

size_t TaskGroup::Shutdown() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  // Every idle worker has to wake to see closed_; a busy one sees it when its task returns.
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  return dropped;
}

size_t TaskGroup::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TaskGroup::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;  // Shutdown dropped the queue
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace hv::app
