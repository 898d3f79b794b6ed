// The pieces of the agent service's mounted server, shared by the files the
// service is split into. Not for use outside src/ui.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "console/ring.h"
#include "core/context.h"
#include "serverstate/serverstate.h"
#include "supervisor/supervisor.h"
#include "ui/service.h"

namespace hv::ui {

// The launcher of a mount: remembers the last process launched or adopted,
// so that console commands reach whatever process the supervisor runs.
//
// Every process is recorded before it runs the server's program
// (`record`), so that an agent killed at any moment leaves no server running
// that its record does not name; `unrecord` takes that back when the launch
// fails after all.
class AgentService::TrackingLauncher final : public supervisor::Launcher {
 public:
  using RecordFunc = std::function<void(const supervisor::Identity& identity)>;
  using UnrecordFunc = std::function<void(int64_t pid)>;

  TrackingLauncher(std::shared_ptr<supervisor::Launcher> inner, RecordFunc record, UnrecordFunc unrecord)
      : inner_(std::move(inner)), record_(std::move(record)), unrecord_(std::move(unrecord)) {}

  Result<std::shared_ptr<supervisor::Process>> Launch(const Context& ctx,
                                                      const supervisor::Spec& spec) override {
    // Counted before the launch: the new process may print before it returns.
    launches_.fetch_add(1);
    supervisor::Spec held = spec;
    int64_t recorded = 0;
    held.before_run = [&](const supervisor::Identity& identity) {
      record_(identity);
      recorded = identity.pid;
      return Error();
    };
    auto proc = inner_->Launch(ctx, held);
    if (proc.ok()) {
      SetCurrent(*proc);
    } else if (recorded != 0) {
      unrecord_(recorded);
    }
    return proc;
  }
  std::shared_ptr<supervisor::Process> Current() const {
    std::lock_guard lock(mu_);
    return proc_;
  }
  void SetCurrent(std::shared_ptr<supervisor::Process> proc) {
    std::lock_guard lock(mu_);
    proc_ = std::move(proc);
  }
  // How many launches have begun: names the run that output belongs to.
  uint64_t Launches() const { return launches_.load(); }

 private:
  std::shared_ptr<supervisor::Launcher> inner_;
  RecordFunc record_;
  UnrecordFunc unrecord_;
  std::atomic<uint64_t> launches_{0};
  mutable std::mutex mu_;
  std::shared_ptr<supervisor::Process> proc_;  // guarded by mu_
};

// Closed once when the mounted server is first seen online.
struct AgentService::OnlineSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  // Whether it closed within `d` (and before `ctx` ended).
  bool WaitFor(const Context& ctx, std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return ctx.WaitFor(cv, lock, std::chrono::duration_cast<Context::Clock::duration>(d),
                       [this] { return closed; });
  }
};

struct AgentService::Mount {
  serverstate::Record record;  // guarded by the service lock
  std::shared_ptr<TrackingLauncher> tracking;
  std::shared_ptr<supervisor::Supervisor> sup;
  std::shared_ptr<console::ConsoleRing> ring;
  uint64_t id = 0;                       // the service's number for this mount
  std::shared_ptr<RE2> ready;            // none: online detection off
  std::shared_ptr<OnlineSignal> online;  // guarded by the service lock
  // The process's ready line can be read before the supervisor's "starting"
  // event for it has been applied (they travel on different threads). Such
  // an early match is remembered by launch number and applied with the
  // event. Both guarded by the service lock.
  uint64_t starting_launch = 0;  // the launch whose "starting" was applied last
  uint64_t early_ready = 0;      // a launch whose ready line came first; 0 none
  std::jthread drain;

  ~Mount() {
    // The event loop ends first (AgentService::ReleaseMount has normally
    // ended it); the supervisor then lets go of its processes, which keep
    // running.
    drain.request_stop();
    if (drain.joinable()) drain.join();
  }
};

}  // namespace hv::ui
