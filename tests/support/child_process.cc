/*
 * Forks and execs programs with their standard streams on pipes and gathers what they print. Run
 * does this on the calling thread: one poll loop feeds the input and collects the output until
 * both streams end or the deadline passes, then the child is reaped. ChildProcess instead gives
 * the read ends to a thread running Read, which appends to out_ and err_ under mu_ and wakes
 * waiters through cv_. Exited alone reaps there and keeps the result in status_, which mu_ does
 * not guard.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace hv::testing {
namespace {

// In each pair, index 0 is the read end and 1 the write end; with a terminal, err holds its master
// and slave sides.
struct Pipes {
  int in[2];
  int out[2];
  int err[2];
};

Pipes OpenPipes() {
  Pipes p{};
  // Close-on-exec keeps these descriptors out of the started program. A child that inherited the
  // write end of its own input would never see that input end. The copies dup2 makes on 0, 1 and 2
  // do not carry the flag.
  if (::pipe2(p.in, O_CLOEXEC) != 0 || ::pipe2(p.out, O_CLOEXEC) != 0 || ::pipe2(p.err, O_CLOEXEC) != 0) {
    std::abort();
  }
  return p;
}

// Pipes for standard input and output; standard error on a pseudo-terminal
// (the test reads its master side).
Pipes OpenPipesWithTerminal() {
  Pipes p{};
  if (::pipe2(p.in, O_CLOEXEC) != 0 || ::pipe2(p.out, O_CLOEXEC) != 0) std::abort();
  termios mode{};
  ::cfmakeraw(&mode);
  winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&p.err[0], &p.err[1], nullptr, &mode, &size) != 0) std::abort();
  ::fcntl(p.err[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p.err[1], F_SETFD, FD_CLOEXEC);
  return p;
}

// In the forked child: wires the pipes to 0, 1 and 2, applies the
// environment and the directory and runs the program; never returns.
[[noreturn]] void ExecChild(const Pipes& p, const std::vector<std::string>& argv, const EnvChanges& env,
                            const std::string& cwd, bool own_group) {
  if (own_group) ::setpgid(0, 0);
  ::dup2(p.in[0], 0);
  ::dup2(p.out[1], 1);
  ::dup2(p.err[1], 2);
  for (const auto& [name, value] : env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // 126 tells a bad directory from a failed exec, which gives 127. _exit skips the exit handlers
  // and buffered output the child copied from the test.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  // execvp needs an array ended by a null pointer; the pointers borrow from argv, which outlives
  // the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// An exit code of 3 stays 3; death by SIGKILL (9) gives 137, which is kKilledStatus.
int StatusWord(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Pipes p = OpenPipes();
  const pid_t pid = ::fork();
  // The parent goes on and closes its copies of the child's ends: with a write end still open
  // here, the reads below would never meet the end of the output.
  if (pid == 0) ExecChild(p, argv, opts.env, opts.cwd, false);
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  int in = p.in[1];
  size_t written = 0;
  // With nothing to send, closing now lets the child read end-of-file at once.
  if (opts.stdin_data.empty()) {
    ::close(in);
    in = -1;
  }
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {p.out[0], POLLIN, 0};
    if (err_open) fds[n++] = {p.err[0], POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and the child is killed. Output
    // collected so far stays in the result.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // After an interrupted poll the time left is worked out afresh, so a retry does not extend the
    // deadline.
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in) {
        const ssize_t w = ::write(in, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // With SIGPIPE ignored, writing to a child that closed its input returns -1; the rest is
        // then dropped and its output still collected.
        if (w < 0 || written == opts.stdin_data.size()) {
          ::close(in);
          in = -1;
        }
        continue;
      }
      char buf[8192];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == p.out[0];
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  if (in >= 0) ::close(in);
  ::close(p.out[0]);
  ::close(p.err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = StatusWord(st);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::string& cwd, StderrTo stderr_to) {
  Pipes p = stderr_to == StderrTo::kTerminal ? OpenPipesWithTerminal() : OpenPipes();
  pid_ = ::fork();
  if (pid_ == 0) ExecChild(p, argv, env, cwd, true);
  // Also here, so that a kill of the group cannot come before the child
  // made it.
  ::setpgid(pid_, pid_);
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  stdin_ = p.in[1];
  ::signal(SIGPIPE, SIG_IGN);
  // The thread takes both descriptors by value and closes them itself in Read.
  reader_ = std::thread([this, o = p.out[0], e = p.err[0]] { Read(o, e); });
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  // The negative pid reaches the whole group, since a descendant still holding the output open
  // would keep Read, and so the join, waiting.
  if (!Exited()) {
    ::kill(-pid_, SIGKILL);
    (void)Wait();
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::Write(const std::string& text) {
  if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
}

// Setting -1 makes a second call, such as the destructor's, do nothing, and turns later Writes
// into no-ops.
void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

// Goes to the child alone, not to its group.
void ChildProcess::Signal(int sig) { ::kill(pid_, sig); }

void ChildProcess::Kill() { ::kill(pid_, SIGKILL); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader take the rest of the output.
  std::unique_lock lock(mu_);
  // This wait has its own ceiling on top of `limit`; the status is returned even if the output has
  // not ended by then.
  cv_.wait_for(lock, kHangCeiling, [&] { return eof_; });
  return status_;
}

// Never blocks. The status is kept because a child can be reaped only once.
bool ChildProcess::Exited() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = StatusWord(st);
  return true;
}

void ChildProcess::Read(int out_fd, int err_fd) {
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out_fd;
      // An error ends the stream too: on Linux, a terminal's master side reports EIO once the
      // slave side is closed.
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
      cv_.notify_all();
    }
  }
  ::close(out_fd);
  ::close(err_fd);
  {
    // Set under the lock so that a waiter cannot miss it between testing eof_ and going to sleep.
    std::lock_guard lock(mu_);
    eof_ = true;
  }
  cv_.notify_all();
}

}  // namespace hv::testing
