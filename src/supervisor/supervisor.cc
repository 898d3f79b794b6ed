// The supervisor: server map, state changes and their events, the crash
// policy, the stop ladder and adoption.
//
// Locks: the map lock guards only the map and is never held while a server
// lock is taken; each server's lock guards its state, process, stop flag,
// crash times, restart count and restart generation. Events are emitted only
// under the server lock and never wait.
#include "supervisor/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"

namespace hv::supervisor {

using enum State;

namespace {

constexpr std::pair<State, std::string_view> kStateWords[] = {
    {kStopped, "stopped"},       {kStarting, "starting"}, {kOnline, "online"},
    {kStopping, "stopping"},     {kCrashed, "crashed"},   {kCrashLooping, "crashlooping"},
    {kInstalling, "installing"},
};

constexpr std::pair<StopKind, std::string_view> kStopKindWords[] = {
    {StopKind::kStdin, "stdin"},
    {StopKind::kKill, "kill"},
};

using SysTime = std::chrono::system_clock::time_point;

// A creation time as the adoption messages print it; an unknown (zero) time
// prints as the conventional zero time 0001-01-01T00:00:00Z rather than as
// the clock's epoch.
std::string FormatCreationTime(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  // Windows creation times are local times, printed with their offset.
  return FormatRfc3339NanoLocal(t);
}

class ServerEntry final : public Server {
 public:
  explicit ServerEntry(Spec spec) : spec_(std::move(spec)) {}

  const Spec& spec() const override { return spec_; }
  supervisor::State State() const override {
    std::lock_guard lock(mu);
    return state;
  }

  mutable std::mutex mu;
  supervisor::State state = kStopped;
  std::shared_ptr<Process> process;
  bool stop_requested = false;
  // Set while a stop of a server that no longer serves runs: its end is a
  // crash with this detail, for the crash policy to decide the restart.
  std::optional<std::string> crash_on_end;
  std::deque<SysTime> crash_times;
  std::size_t restart_count = 0;
  // Bumped whenever a pending restart stops applying (a new process, a stop,
  // a newer crash); a scheduled restart acts only when it still matches.
  std::uint64_t restart_gen = 0;

 private:
  const Spec spec_;
};

struct PendingRestart {
  std::chrono::nanoseconds delay;
  std::uint64_t gen;
};

}  // namespace

std::string_view StateWord(State state) {
  for (const auto& [s, word] : kStateWords) {
    if (s == state) return word;
  }
  return "";
}

std::optional<State> ParseState(std::string_view word) {
  for (const auto& [s, w] : kStateWords) {
    if (w == word) return s;
  }
  return std::nullopt;
}

std::string_view StopKindWord(StopKind kind) {
  for (const auto& [k, word] : kStopKindWords) {
    if (k == kind) return word;
  }
  return "";
}

std::optional<StopKind> ParseStopKind(std::string_view word) {
  for (const auto& [k, w] : kStopKindWords) {
    if (w == word) return k;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The default scheduler: one timer thread per supervisor.

class Supervisor::TimerThread {
 public:
  TimerThread() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~TimerThread() {
    thread_.request_stop();
    thread_.join();
  }

  void Schedule(std::chrono::nanoseconds delay, std::function<void()> action) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
    }
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [this] { return !queue_.empty(); });
        continue;
      }
      auto due = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, stop, due,
                       [this, due] { return !queue_.empty() && queue_.begin()->first < due; });
        continue;
      }
      auto action = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      try {
        action();
      } catch (...) {
        // A timer action must not end the timer thread.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------

class Supervisor::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options o) : opts_(std::move(o)), events_(kEventQueueCapacity) {}

  std::shared_ptr<ServerEntry> Find(std::string_view id) const {
    std::lock_guard lock(map_mu_);
    auto it = servers_.find(id);
    return it == servers_.end() ? nullptr : it->second;
  }

  Result<std::shared_ptr<const Server>> Add(Spec spec) {
    std::lock_guard lock(map_mu_);
    if (servers_.count(spec.server_id) != 0) {
      return Error(fmt::format("supervisor: server {} already registered", spec.server_id));
    }
    std::string id = spec.server_id;
    auto entry = std::make_shared<ServerEntry>(std::move(spec));
    servers_.emplace(std::move(id), entry);
    return std::shared_ptr<const Server>(entry);
  }

  // Sets the state and offers the event to the queue without waiting; a full
  // queue drops the event, the state change stands. Server lock held.
  void Emit(ServerEntry& s, supervisor::State state, std::string detail) {
    s.state = state;
    Event ev;
    ev.server_id = s.spec().server_id;
    ev.state = s.state;
    ev.at = opts_.clock();
    ev.detail = std::move(detail);
    if (auto* ident = dynamic_cast<const ProcessIdentity*>(s.process.get())) {
      ev.identity = ident->OSIdentity();
    }
    (void)events_.TryPush(std::move(ev));
  }

  // Launches the server's process and starts its waiter. Server lock held.
  Error LaunchLocked(const Context& ctx, const std::shared_ptr<ServerEntry>& s) {
    auto proc = opts_.launcher->Launch(ctx, s->spec());
    if (!proc.ok()) return Wrap(proc.error(), fmt::format("supervisor: start {}: ", s->spec().server_id));
    s->process = std::move(*proc);
    s->stop_requested = false;
    s->crash_on_end.reset();
    ++s->restart_gen;  // a restart still pending has nothing left to do
    Emit(*s, kStarting, "process spawned");
    SpawnWaiter(s, s->process);
    return Error();
  }

  Error Start(const Context& ctx, std::string_view id) {
    auto s = Find(id);
    if (!s) return Error(fmt::format("supervisor: unknown server {}", id));
    std::lock_guard lock(s->mu);
    if (IsRunning(s->state)) return Error();
    return LaunchLocked(ctx, s);
  }

  // A restart the crash policy scheduled: acts only while the server is
  // still in the crash it was scheduled for. A failure is not reported; the
  // server stays "crashed".
  void ScheduledRestart(const std::string& id, std::uint64_t gen) {
    if (ShuttingDown()) return;
    auto s = Find(id);
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->restart_gen != gen || s->state != kCrashed) return;
    (void)LaunchLocked(Context(), s);
  }

  // The crash policy. Server lock held; the restart it asks for is scheduled
  // by the caller after unlocking.
  std::optional<PendingRestart> CrashLocked(ServerEntry& s, const std::string& detail) {
    SysTime now = opts_.clock();
    s.crash_times.push_back(now);
    SysTime cutoff = now - kCrashWindow;
    std::erase_if(s.crash_times, [&](SysTime t) { return t <= cutoff; });
    ++s.restart_gen;
    if (s.crash_times.size() < kCrashLoopThreshold) {
      std::size_t idx = std::min<std::size_t>(s.restart_count, std::size(kRestartDelays) - 1);
      std::chrono::nanoseconds delay = kRestartDelays[idx];
      ++s.restart_count;
      Emit(s, kCrashed, detail + ", restarting in " + FormatDuration(delay));
      return PendingRestart{delay, s.restart_gen};
    }
    Emit(s, kCrashLooping,
         fmt::format("{} crashes in {}, giving up ({})", s.crash_times.size(),
                     FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kCrashWindow)),
                     detail));
    return std::nullopt;
  }

  void ScheduleRestart(const std::string& id, const PendingRestart& r) {
    std::weak_ptr<Impl> weak = weak_from_this();
    opts_.scheduler(r.delay, [weak, id, gen = r.gen] {
      if (auto self = weak.lock()) self->ScheduledRestart(id, gen);
    });
  }

  // One waiter per started or adopted process.
  void AwaitExit(std::stop_token stop, const std::shared_ptr<ServerEntry>& s,
                 const std::shared_ptr<Process>& proc) {
    if (!proc->Done().Wait(stop)) return;
    Error end = proc->Err();
    std::optional<PendingRestart> restart;
    {
      std::lock_guard lock(s->mu);
      // A process that is no longer the server's current one (a Start came
      // while it was being stopped) says nothing about the server: its end
      // must neither count as a crash nor end the new process's run.
      if (s->process != proc) return;
      if (s->crash_on_end && !s->stop_requested) {
        restart = CrashLocked(*s, *s->crash_on_end);
        s->crash_on_end.reset();
      } else if (s->stop_requested) {
        s->crash_times.clear();
        s->restart_count = 0;
        Emit(*s, kStopped, "stopped by request");
        return;
      } else {
        restart = CrashLocked(*s, "crashed (" + (end ? end.message() : std::string("<nil>")) + ")");
      }
    }
    if (restart) ScheduleRestart(s->spec().server_id, *restart);
  }

  void SpawnWaiter(const std::shared_ptr<ServerEntry>& s, const std::shared_ptr<Process>& proc) {
    std::lock_guard lock(waiters_mu_);
    if (shutting_down_) return;
    // Reap the waiters whose process has been dealt with.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->finished->load()) {
        it = waiters_.erase(it);  // joins a thread that has already returned
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Impl* self = this;  // waiters are joined before the Impl goes away
    waiters_.push_back(Waiter{std::jthread([self, s, proc, finished](std::stop_token stop) {
                                self->AwaitExit(stop, s, proc);
                                finished->store(true);
                              }),
                              finished});
  }

  Error Stop(const Context& ctx, std::string_view id) {
    auto s = Find(id);
    if (!s) return Error(fmt::format("supervisor: unknown server {}", id));
    std::vector<StopStep> ladder;
    std::shared_ptr<Process> proc;
    {
      std::lock_guard lock(s->mu);
      if (s->state == kCrashed || s->state == kCrashLooping) {
        // The process has already ended. A stop here means "stay down": any
        // restart the crash policy scheduled is cancelled and the server
        // settles on "stopped", as a completed stop would leave it.
        ++s->restart_gen;
        s->stop_requested = true;
        s->crash_times.clear();
        s->restart_count = 0;
        Emit(*s, kStopped, "stopped by request");
        return Error();
      }
      if (s->state == kStopping && s->crash_on_end) {
        // A stop asked for while a hung server is being stopped: it stays
        // down.
        s->crash_on_end.reset();
        s->stop_requested = true;
        return Error();
      }
      if (!s->process || s->state == kStopped || s->state == kStopping) return Error();
      s->stop_requested = true;
      Emit(*s, kStopping, "stop requested");
      ladder = s->spec().stop;
      proc = s->process;
    }
    return WalkLadder(ctx, *proc, ladder);
  }

  Error StopAsCrash(const Context& ctx, std::string_view id, std::string detail) {
    auto s = Find(id);
    if (!s) return Error(fmt::format("supervisor: unknown server {}", id));
    std::vector<StopStep> ladder;
    std::shared_ptr<Process> proc;
    {
      std::lock_guard lock(s->mu);
      if (!s->process || !IsRunning(s->state) || s->process->Done().Fired()) return Error();
      s->crash_on_end = detail;
      Emit(*s, kStopping, std::move(detail));
      ladder = s->spec().stop;
      proc = s->process;
    }
    return WalkLadder(ctx, *proc, ladder);
  }

  // Walks a stop ladder over `proc`, ending in a kill unless it exits first.
  Error WalkLadder(const Context& ctx, Process& proc, const std::vector<StopStep>& ladder) {
    for (const StopStep& step : ladder) {
      if (step.kind == StopKind::kKill) break;
      if (step.kind != StopKind::kStdin) continue;
      switch (StdinRung(ctx, proc, step)) {
        case WaitResult::kExited:
          return Error();
        case WaitResult::kTimedOut:
          continue;
        case WaitResult::kCancelled:
          (void)proc.Kill();
          return ctx.err();
      }
    }
    (void)proc.Kill();
    return Error();
  }

  enum class WaitResult { kExited, kTimedOut, kCancelled };

  // The rung's time limit, on the supervisor's scheduler. The scheduled
  // action may run long after the rung is over; it holds this shared state,
  // not the rung's frame.
  struct RungTimer {
    std::mutex mu;
    std::condition_variable_any cv;
    bool timed_out = false;
    CancelFunc cancel_write;
  };

  // One "stdin" rung: the command is written and the exit awaited within
  // the rung's one timeout, and `ctx` ending ends both, so a process that
  // stopped reading its input cannot hold the ladder up. A write that fails
  // (or runs out of time) moves on to the next rung at once.
  WaitResult StdinRung(const Context& ctx, Process& proc, const StopStep& step) {
    auto timer = std::make_shared<RungTimer>();
    auto [write_ctx, cancel_write] = ctx.WithCancel();
    timer->cancel_write = cancel_write;
    const bool timed = step.timeout > std::chrono::nanoseconds::zero();
    if (timed) {
      opts_.scheduler(step.timeout, [timer] {
        CancelFunc cancel;
        {
          std::lock_guard lock(timer->mu);
          timer->timed_out = true;
          cancel = std::move(timer->cancel_write);
        }
        if (cancel) cancel();
        timer->cv.notify_all();
      });
    }
    Error written = proc.WriteStdin(write_ctx, step.command);
    {
      std::lock_guard lock(timer->mu);
      timer->cancel_write = nullptr;
    }
    cancel_write();
    if (written) return ctx.done() ? WaitResult::kCancelled : WaitResult::kTimedOut;
    if (!timed) return proc.Done().Fired() ? WaitResult::kExited : WaitResult::kTimedOut;
    return WaitForExit(ctx, proc, *timer);
  }

  // Waits for the first of: the process ending, the rung's timer, `ctx`
  // ending.
  WaitResult WaitForExit(const Context& ctx, Process& proc, RungTimer& timer) {
    DoneSignal done = proc.Done();
    if (done.Fired()) return WaitResult::kExited;
    std::stop_callback on_exit(done.token(), [&timer] {
      std::lock_guard lock(timer.mu);
      timer.cv.notify_all();
    });
    std::unique_lock lock(timer.mu);
    ctx.Wait(timer.cv, lock, [&] { return done.Fired() || timer.timed_out; });
    if (done.Fired()) return WaitResult::kExited;
    if (timer.timed_out) return WaitResult::kTimedOut;
    return WaitResult::kCancelled;
  }

  void MarkOnline(std::string_view id, std::string_view detail) {
    auto s = Find(id);
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (s->state == kStarting) Emit(*s, kOnline, std::string(detail));
  }

  std::optional<supervisor::State> State(std::string_view id) const {
    auto s = Find(id);
    if (!s) return std::nullopt;
    std::lock_guard lock(s->mu);
    return s->state;
  }

  Result<Adoption> Adopt(std::string_view id, const Identity& recorded, supervisor::State last_state) {
    auto s = Find(id);
    if (!s) return Error(fmt::format("supervisor: adopt: unknown server {}", id));
    if (recorded.pid <= 0) return Error(fmt::format("supervisor: adopt {}: no pid recorded", id));

    std::optional<PendingRestart> restart;
    {
      std::lock_guard lock(s->mu);
      if (s->state == kStarting || s->state == kStopping || s->state == kOnline) {
        return Error(
            fmt::format("supervisor: adopt {}: already supervising (state {})", id, StateWord(s->state)));
      }
      const std::int64_t pid = recorded.pid;
      std::string reason;
      std::shared_ptr<Process> proc;
      auto found = opts_.query->Identity(pid);
      if (!found.ok()) {
        if (found.error().Is(kErrProcessNotFound)) {
          reason = fmt::format("process {} is gone", pid);
        } else {
          reason = fmt::format("process {} could not be verified: {}", pid, found.error().message());
        }
      } else if (!SameCreationTime(found->created_at, recorded.created_at)) {
        reason = fmt::format("pid {} was reused by another process (creation time {}, recorded {})", pid,
                             FormatCreationTime(found->created_at), FormatCreationTime(recorded.created_at));
      } else if (auto attached = opts_.reattacher->Reattach(*found); !attached.ok()) {
        reason = fmt::format("re-attach to process {} failed: {}", pid, attached.error().message());
      } else {
        proc = std::move(*attached);
      }

      if (proc) {
        s->process = proc;
        s->stop_requested = false;
        ++s->restart_gen;
        Emit(*s, last_state == kOnline ? kOnline : kStarting,
             fmt::format("adopted running process {} (survived agent restart)", pid));
        SpawnWaiter(s, proc);
        return Adoption{proc, true};
      }
      restart = CrashLocked(*s, "crashed while the agent was away: " + reason);
    }
    if (restart) ScheduleRestart(s->spec().server_id, *restart);
    return Adoption{};
  }

  BoundedQueue<Event>& Events() { return events_; }

  // Ends every waiter; after this no event is emitted by a process's end.
  void Shutdown() {
    std::list<Waiter> waiters;
    {
      std::lock_guard lock(waiters_mu_);
      shutting_down_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.thread.request_stop();
    waiters.clear();  // joins
  }

  bool ShuttingDown() {
    std::lock_guard lock(waiters_mu_);
    return shutting_down_;
  }

 private:
  struct Waiter {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  const Options opts_;
  mutable std::mutex map_mu_;
  std::map<std::string, std::shared_ptr<ServerEntry>, std::less<>> servers_;
  BoundedQueue<Event> events_;
  std::mutex waiters_mu_;
  std::list<Waiter> waiters_;
  bool shutting_down_ = false;
};

// ---------------------------------------------------------------------------

Supervisor::Supervisor(Options o) {
  if (!o.query) o.query = SystemProcessQuery();
  if (!o.reattacher) o.reattacher = SystemReattacher();
  if (!o.launcher) o.launcher = std::make_shared<ExecLauncher>();
  if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
  if (!o.scheduler) {
    auto timers = std::make_shared<TimerThread>();
    std::weak_ptr<TimerThread> weak = timers;
    o.scheduler = [weak](std::chrono::nanoseconds delay, std::function<void()> action) {
      if (auto t = weak.lock()) t->Schedule(delay, std::move(action));
    };
    timers_ = std::move(timers);
  }
  impl_ = std::make_shared<Impl>(std::move(o));
}

Supervisor::~Supervisor() {
  impl_->Shutdown();
  timers_.reset();  // pending timers are dropped
  impl_.reset();
}

Result<std::shared_ptr<const Server>> Supervisor::Add(Spec spec) { return impl_->Add(std::move(spec)); }
Error Supervisor::Start(const Context& ctx, std::string_view id) { return impl_->Start(ctx, id); }
Error Supervisor::Stop(const Context& ctx, std::string_view id) { return impl_->Stop(ctx, id); }
Error Supervisor::StopAsCrash(const Context& ctx, std::string_view id, std::string detail) {
  return impl_->StopAsCrash(ctx, id, std::move(detail));
}
void Supervisor::MarkOnline(std::string_view id, std::string_view detail) { impl_->MarkOnline(id, detail); }
std::optional<supervisor::State> Supervisor::State(std::string_view id) const { return impl_->State(id); }
Result<Adoption> Supervisor::Adopt(std::string_view id, const Identity& recorded,
                                   supervisor::State last_state) {
  return impl_->Adopt(id, recorded, last_state);
}
BoundedQueue<Event>& Supervisor::Events() { return impl_->Events(); }

}  // namespace hv::supervisor
