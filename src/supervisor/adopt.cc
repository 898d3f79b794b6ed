// Process identity and re-adoption: telling a process from a later one that
// reused its pid, and taking back a server process that outlived an agent
// restart.
#include <cctype>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/format.h"
#include "core/strings.h"
#include "supervisor/supervisor.h"

namespace hv::supervisor {

const Error ErrProcessNotFound("supervisor: process not found");
const Error ErrStdinUnavailable(
    "supervisor: stdin is not available (process was adopted after an agent restart)");

namespace {

constexpr std::chrono::nanoseconds kCreationTolerance(2'000'000);

bool is_zero(std::chrono::system_clock::time_point t) { return t == std::chrono::system_clock::time_point{}; }

// Lexical cleaning in the manner of a path Clean: one separator ("/" or "\"
// alike), no "." elements, ".." folded into the element before it, a leading
// drive ("C:") kept.
std::string clean_path(std::string_view p) {
  std::string volume;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    volume.assign(p.substr(0, 2));
    p.remove_prefix(2);
  }
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  bool rooted = !p.empty() && is_sep(p[0]);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t start = i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    std::string_view part = p.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out == volume && !rooted) out.push_back('.');
  return out;
}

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

  Error WriteStdin(const Context&, std::string_view) override { return ErrStdinUnavailable; }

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
    if (!id.ok() && id.error().is(platform::ErrProcessNotFound)) return ErrProcessNotFound;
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
    if (!again.ok() || !sameCreationTime(again->created_at, identity.created_at)) {
      return wrap(ErrProcessNotFound, "reattach process " + std::to_string(identity.pid) + ": ");
    }
    return std::shared_ptr<Process>(std::make_shared<AdoptedProcess>(std::move(handle), identity));
  }
};

}  // namespace

bool sameCreationTime(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  if (is_zero(a) || is_zero(b)) return false;
  auto d = a > b ? a - b : b - a;
  return d <= kCreationTolerance;
}

bool sameExe(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  return EqualsIgnoreCase(clean_path(a), clean_path(b));
}

std::shared_ptr<ProcessQuery> SystemProcessQuery() { return std::make_shared<OsProcessQuery>(); }
std::shared_ptr<Reattacher> SystemReattacher() { return std::make_shared<OsReattacher>(); }

}  // namespace hv::supervisor
