// Test helpers for the supervisor: a manual clock and scheduler, a launcher
// that remembers its processes, a console sink that collects lines, and the
// fake game server's spec.
#pragma once

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "supervisor/supervisor.h"

namespace hv::supervisor {

// Failed expectations print a state as its word.
inline void PrintTo(State state, std::ostream* os) { *os << StateWord(state); }

}  // namespace hv::supervisor

namespace hv::supervisor::testkit {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-01-01T00:00:00Z
inline const SysTime kT0 = SysTime(std::chrono::seconds(1767225600));

// Time that moves only when told. Scheduled actions run on the thread that
// calls Advance, in the order they fall due, each at its own moment.
class ManualTime {
 public:
  explicit ManualTime(SysTime start = kT0) : now_(start) {}

  ClockFunc Clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  SchedulerFunc Scheduler() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> action) {
      {
        std::lock_guard lock(mu_);
        timers_.push_back(
            Timer{now_ + std::chrono::duration_cast<SysTime::duration>(delay), seq_++, std::move(action)});
        ++scheduled_;
      }
      cv_.notify_all();
    };
  }

  SysTime Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(std::chrono::nanoseconds d) {
    SysTime target;
    {
      std::lock_guard lock(mu_);
      target = now_ + std::chrono::duration_cast<SysTime::duration>(d);
    }
    for (;;) {
      std::function<void()> action;
      {
        std::lock_guard lock(mu_);
        auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
          return a.at != b.at ? a.at < b.at : a.seq < b.seq;
        });
        if (due == timers_.end() || due->at > target) {
          now_ = std::max(now_, target);
          return;
        }
        now_ = std::max(now_, due->at);
        action = std::move(due->action);
        timers_.erase(due);
      }
      action();
    }
  }
  // Moves the clock to `t` (running what falls due on the way).
  void AdvanceTo(SysTime t) { Advance(t - Now()); }

  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // Waits (for real, bounded) until at least `n` actions are pending; used to
  // know that another thread has reached a timed wait.
  bool WaitPending(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return timers_.size() >= n; });
  }
  // How many actions were ever scheduled.
  std::size_t Scheduled() const {
    std::lock_guard lock(mu_);
    return scheduled_;
  }
  // Waits (for real, bounded) until `n` actions were ever scheduled.
  bool WaitScheduled(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return scheduled_ >= n; });
  }

 private:
  struct Timer {
    SysTime at;
    std::uint64_t seq;
    std::function<void()> action;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SysTime now_;
  std::uint64_t seq_ = 0;
  std::size_t scheduled_ = 0;
  std::vector<Timer> timers_;
};

// The standard launcher, remembering every process it started.
class RecordingLauncher : public Launcher {
 public:
  Result<std::shared_ptr<Process>> Launch(const Context& ctx, const Spec& spec) override {
    auto p = inner_.Launch(ctx, spec);
    if (p.ok()) {
      std::lock_guard lock(mu_);
      procs_.push_back(*p);
    }
    return p;
  }
  std::shared_ptr<Process> Last() {
    std::lock_guard lock(mu_);
    return procs_.empty() ? nullptr : procs_.back();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return procs_.size();
  }
  // Ends every process still running (test teardown).
  void KillAll() {
    std::lock_guard lock(mu_);
    for (auto& p : procs_) (void)p->Kill();
    for (auto& p : procs_) p->Done().Wait();
  }

 private:
  ExecLauncher inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Process>> procs_;
};

// Collects console output as lines.
class Console {
 public:
  ConsoleWriter Writer() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      partial_.append(chunk);
      std::size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
#if defined(_WIN32)
        // The C runtime's text mode ends lines in "\r\n"; the console ring
        // drops the carriage return as this does.
        if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
        lines_.push_back(std::move(line));
        partial_.erase(0, nl + 1);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (bounded) until a line equal to `line` has arrived.
  bool WaitLine(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s,
                        [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
};

inline std::string FakeServerPath() { return HV_FAKESERVER; }

// The end error of a process the supervisor killed: SIGKILL; on Windows
// TerminateProcess(1).
#if defined(_WIN32)
inline constexpr char kKilledEnd[] = "exit status 1";
#else
inline constexpr char kKilledEnd[] = "signal: killed";
#endif

// Ends a process the test left running and waits for its end: SIGKILL (and
// the reaping of a child of ours); TerminateProcess(1) through a handle.
inline void KillProcess(std::int64_t pid) {
#if defined(_WIN32)
  if (auto p = platform::AttachedProcess::Attach(pid); p.ok()) {
    (void)(*p)->Kill();
    Error end;
    (void)(*p)->Wait(std::stop_token(), &end);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
#endif
}

// A server that ends unasked, not by the agent's hand: SIGTERM; on Windows
// TerminateProcess(1). The end error an adopting agent can read of it: none
// on Linux (not its child), the exit code on Windows.
#if defined(_WIN32)
inline constexpr char kEndedUnaskedError[] = "exit status 1";
inline void EndUnasked(std::int64_t pid) {
  if (auto p = platform::AttachedProcess::Attach(pid); p.ok()) (void)(*p)->Kill();
}
#else
inline constexpr char kEndedUnaskedError[] = "<nil>";
inline void EndUnasked(std::int64_t pid) { ::kill(static_cast<pid_t>(pid), SIGTERM); }
#endif

inline Spec FakeSpec(std::string id, std::vector<std::string> args, std::vector<StopStep> ladder = {}) {
  Spec s;
  s.server_id = std::move(id);
  s.exe = FakeServerPath();
  s.args = std::move(args);
  s.stop = std::move(ladder);
  return s;
}

inline StopStep StdinStep(std::string cmd, std::chrono::nanoseconds timeout) {
  return StopStep{StopKind::kStdin, std::move(cmd), timeout};
}
inline StopStep KillStep() { return StopStep{StopKind::kKill, "", {}}; }

// The next event, waiting (for real, bounded) for it to arrive.
inline Event NextEvent(Supervisor& sup) {
  auto ev = sup.Events().PopFor(Context(), 20s);
  if (!ev) {
    ADD_FAILURE() << "no event arrived";
    Event none;
    none.detail = "<no event>";
    return none;
  }
  return *ev;
}

// Waits (bounded) until the server reaches `state` without reading events.
inline bool WaitState(const Supervisor& sup, std::string_view id, State state) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (sup.State(id) == state) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace hv::supervisor::testkit
