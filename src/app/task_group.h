// TaskGroup: tasks run on a few worker threads of their own, the rest wait
// in line. Shutdown drops what has not started and joins what runs, so no
// task outlives the objects it uses.
//
//   TaskGroup commands(4);
//   commands.Post([=] { Handle(cmd); });
//   ...
//   size_t dropped = commands.Shutdown();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hv::app {

class TaskGroup {
 public:
  // At most `max_running` tasks (at least 1) run at the same time.
  explicit TaskGroup(size_t max_running);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`; it starts as soon as a worker is free. Never waits.
  // Returns false (and drops the task) after Shutdown.
  bool Post(std::function<void()> task);

  // Refuses further tasks, drops the queued ones that have not started and
  // waits for the running ones to return. Returns how many were dropped.
  // Safe to call more than once; must not be called from one of the tasks.
  size_t Shutdown();

  // Tasks queued and not started yet.
  size_t Waiting() const;

 private:
  void Work();

  // A plain condition variable and the closed_ flag, not a stop token:
  // MinGW's GCC 12 can leave a stop_callback's destructor waiting forever
  // once another thread ran the callback (a lost wake-up of its semaphore
  // where there is no futex), and a worker would wait there holding mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace hv::app
