// What the POSIX and Windows child processes share: waiting on the output
// the reader threads collect.
#include "support/child_process.h"

namespace hv::testing {

bool ChildProcess::WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call Out or Err, which lock the same mutex.
  while (!pred(out_, err_) && !eof_ && std::chrono::steady_clock::now() < deadline) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Asked once more, so that a match arriving together with the end of the output or the deadline
  // still counts.
  return pred(out_, err_);
}

bool ChildProcess::WaitOut(const std::string& piece, std::chrono::milliseconds limit) {
  return WaitFor(
      [&](const std::string& out, const std::string&) { return out.find(piece) != std::string::npos; },
      limit);
}

bool ChildProcess::WaitErr(const std::string& piece, std::chrono::milliseconds limit) {
  return WaitFor(
      [&](const std::string&, const std::string& err) { return err.find(piece) != std::string::npos; },
      limit);
}

// Returns a copy made under the lock, since the reader thread may append to out_ as soon as the
// lock is released.
std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace hv::testing
