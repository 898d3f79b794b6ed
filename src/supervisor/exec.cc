// The standard launcher: processes started through the platform layer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "supervisor/supervisor.h"

namespace hv::supervisor {

void DoneSignal::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Waiting with the signal's own token returns as soon as it fires.
  cv.wait(lock, token_, [] { return false; });
}

namespace {

// Waits on a condition variable that the firing of `token` wakes; `wait`
// is given the variable, its lock and the predicate, and says how long.
template <typename WaitFn>
void WaitForFire(const std::stop_token& token, WaitFn wait) {
  std::mutex m;
  std::condition_variable_any cv;
  std::stop_callback on_fire(token, [&] {
    std::lock_guard g(m);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  wait(cv, lock, [&] { return token.stop_requested(); });
}

}  // namespace

bool DoneSignal::Wait(std::stop_token stop) const {
  WaitForFire(token_, [&](auto& cv, auto& lock, auto fired) { cv.wait(lock, stop, fired); });
  return Fired();
}

bool DoneSignal::Wait(const Context& ctx) const {
  WaitForFire(token_, [&](auto& cv, auto& lock, auto fired) { ctx.Wait(cv, lock, fired); });
  return Fired();
}

namespace {

class ExecProcess final : public Process, public ProcessIdentity {
 public:
  ExecProcess(const Context& ctx, std::unique_ptr<platform::Child> child, Identity identity)
      : child_(std::move(child)), identity_(std::move(identity)) {
    // Cancelling the launch token kills the process while it runs.
    on_cancel_ = ctx.OnDone([this] { (void)child_->Kill(); });
    waiter_ = std::jthread([this](std::stop_token stop) { WaitForEnd(stop); });
  }

  ~ExecProcess() override {
    // The process is left running: the agent may end while its server goes
    // on (the next agent adopts it). Only our own threads are stopped.
    waiter_.request_stop();
    if (waiter_.joinable()) waiter_.join();
    on_cancel_ = Context::Callback();
    child_.reset();
  }

  DoneSignal Done() const override { return DoneSignal(done_.get_token()); }

  Error Err() const override {
    std::lock_guard lock(mu_);
    return ended_ ? end_ : Error();
  }

  Error Kill() override {
    std::lock_guard lock(kill_mu_);
    if (killed_) return Error();
    killed_ = true;
    return child_->Kill();
  }

  Error WriteStdin(const Context& ctx, std::string_view text) override {
    std::string line(text);
    line.push_back('\n');
    return child_->WriteStdin(ctx, line);
  }

  // The identity as it stands now. A launched program may replace itself
  // (a start script that execs the runtime): the pid and creation time stay,
  // the image changes, and a later agent compares against what the process
  // runs then. So while the process lives its image is read again; once it
  // has ended, or when the pid no longer names the same process, the last
  // identity seen stands.
  std::optional<Identity> OSIdentity() const override {
    std::lock_guard lock(identity_mu_);
    if (identity_.pid == 0) return std::nullopt;
    if (!done_.stop_requested()) {
      auto now = platform::QueryProcessIdentity(identity_.pid);
      if (now.ok() && now->pid == identity_.pid && SameCreationTime(now->created_at, identity_.created_at) &&
          !now->exe.empty() && !done_.stop_requested()) {
        identity_.exe = std::move(now->exe);
      }
    }
    return identity_;
  }

 private:
  void WaitForEnd(std::stop_token stop) {
    Error end;
    if (!child_->Wait(stop, &end)) return;
    {
      std::lock_guard lock(mu_);
      end_ = std::move(end);
      ended_ = true;
    }
    done_.request_stop();
  }

  std::unique_ptr<platform::Child> child_;
  mutable std::mutex identity_mu_;
  mutable Identity identity_;
  std::stop_source done_;
  mutable std::mutex mu_;
  Error end_;
  bool ended_ = false;
  std::mutex kill_mu_;
  bool killed_ = false;
  Context::Callback on_cancel_;
  std::jthread waiter_;
};

}  // namespace

Result<std::shared_ptr<Process>> ExecLauncher::Launch(const Context& ctx, const Spec& spec) {
  if (Error e = ctx.err()) return e;
  platform::LaunchOptions options;
  options.dir = spec.dir;
  options.exe = spec.exe;
  options.args = spec.args;
  options.env = spec.env;
  options.output = spec.console_writer;
  options.new_session = options_.new_session;
  options.hold = static_cast<bool>(spec.before_run);
  HV_ASSIGN_OR_RETURN(std::unique_ptr<platform::Child> child, platform::Child::Start(options));

  // Read right after the spawn: the identity travels in every state event
  // and is what a later agent adopts the process by. A held process is
  // recorded before it runs its program.
  Identity identity;
  identity.pid = child->Pid();
  if (auto q = platform::QueryProcessIdentity(child->Pid()); q.ok()) identity = std::move(*q);
  if (spec.before_run) {
    if (Error e = spec.before_run(identity)) {
      (void)child->Kill();
      return e;
    }
    HV_TRY(child->Release());
    // The image is the program's now, no longer the agent's copy.
    if (auto q = platform::QueryProcessIdentity(child->Pid()); q.ok()) identity.exe = std::move(q->exe);
  }

  return std::shared_ptr<Process>(std::make_shared<ExecProcess>(ctx, std::move(child), std::move(identity)));
}

}  // namespace hv::supervisor
