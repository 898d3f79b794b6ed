// Process identity and re-adoption: telling a process from a later one that
// reused its pid, and taking back a server process that outlived an agent
// restart.
#include <cctype>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"
#include "supervisor/supervisor.h"

namespace hv::supervisor {

const Error kErrProcessNotFound("supervisor: process not found");
const Error kErrStdinUnavailable(
    "supervisor: stdin is not available (process was adopted after an agent restart)");

namespace {

constexpr std::chrono::nanoseconds kCreationTolerance(2'000'000);

bool IsZero(std::chrono::system_clock::time_point t) { return t == std::chrono::system_clock::time_point{}; }

// A process the agent did not start: no standard input, no console.
class AdoptedProcess final : public Process, public ProcessIdentity {
 public:
  AdoptedProcess(std::unique_ptr<platform::AttachedProcess> handle, Identity identity)
      : handle_(std::move(handle)), identity_(std::move(identity)) {
    watcher_ = std::jthread([this](std::stop_token stop) {
      Error end;
      if (!handle_->Wait(stop, &end)) return;
      {
        std::lock_guard lock(mu_);
        end_ = std::move(end);
        ended_ = true;
      }
      done_.request_stop();
    });
  }

  ~AdoptedProcess() override {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
  }

  DoneSignal Done() const override { return DoneSignal(done_.get_token()); }

  Error Err() const override {
    std::lock_guard lock(mu_);
    return ended_ ? end_ : Error();
  }

  // The handle answers success once the process has ended, so a kill never
  // reaches a process that later got the same pid.
  Error Kill() override { return handle_->Kill(); }

  Error WriteStdin(const Context&, std::string_view) override { return kErrStdinUnavailable; }

  std::optional<Identity> OSIdentity() const override { return identity_; }

 private:
  std::unique_ptr<platform::AttachedProcess> handle_;
  const Identity identity_;
  std::stop_source done_;
  mutable std::mutex mu_;
  Error end_;
  bool ended_ = false;
  std::jthread watcher_;
};

class OsProcessQuery final : public ProcessQuery {
 public:
  Result<supervisor::Identity> Identity(std::int64_t pid) override {
    auto id = platform::QueryProcessIdentity(pid);
    if (!id.ok() && id.error().Is(platform::kErrProcessNotFound)) return kErrProcessNotFound;
    return id;
  }
};

class OsReattacher final : public Reattacher {
 public:
  Result<std::shared_ptr<Process>> Reattach(const supervisor::Identity& identity) override {
    HV_ASSIGN_OR_RETURN(auto handle, platform::AttachedProcess::Attach(identity.pid));
    // The handle names whatever process held the pid when it was opened. Had
    // the verified process ended and its pid been reused just before, the
    // pid would now read as another process; reading it again after opening
    // closes that gap.
    auto again = platform::QueryProcessIdentity(identity.pid);
    if (!again.ok() || !SameCreationTime(again->created_at, identity.created_at)) {
      return Wrap(kErrProcessNotFound, "reattach process " + std::to_string(identity.pid) + ": ");
    }
    return std::shared_ptr<Process>(std::make_shared<AdoptedProcess>(std::move(handle), identity));
  }
};

}  // namespace

bool SameCreationTime(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  if (IsZero(a) || IsZero(b)) return false;
  auto d = a > b ? a - b : b - a;
  return d <= kCreationTolerance;
}

bool SameExe(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  // Cleaned lexically with either separator, so that C:\a\..\b and c:/b
  // name the same image.
  return EqualsIgnoreCase(CleanSlashPath(ToSlash(a)), CleanSlashPath(ToSlash(b)));
}

std::shared_ptr<ProcessQuery> SystemProcessQuery() { return std::make_shared<OsProcessQuery>(); }
std::shared_ptr<Reattacher> SystemReattacher() { return std::make_shared<OsReattacher>(); }

}  // namespace hv::supervisor
