// A program run as a child process that a test talks to while it runs:
// lines typed on its standard input, signals, and its output watched as it
// arrives. The child leads a process group of its own, so that whatever it
// started goes down with it when the test ends early.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::boote2e {

class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& cwd) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      std::abort();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    ::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this, o = out[0], e = err[0]] { read(o, e); });
  }

  ~AgentProcess() {
    if (!exited()) {
      ::kill(-pid_, SIGKILL);
      (void)wait(std::chrono::seconds(10));
    }
    closeStdin();
    if (reader_.joinable()) reader_.join();
  }

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void type(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits until standard output holds `piece` (after `from`); false when the
  // output ended or the time ran out first.
  bool waitOut(const std::string& piece, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(piece) != std::string::npos || eof_; }) &&
           out_.find(piece) != std::string::npos;
  }

  // The exit status (128 + signal for a signal), or nothing when it did not
  // end in time.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (status_) return status_;
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Let the reader take the rest of the output.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  bool exited() { return status_.has_value() || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }

  void read(int out_fd, int err_fd) {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      pollfd fds[2];
      int n = 0;
      if (out_open) fds[n++] = {out_fd, POLLIN, 0};
      if (err_open) fds[n++] = {err_fd, POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[8192];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_fd;
        if (got <= 0) {
          (is_out ? out_open : err_open) = false;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        }
        cv_.notify_all();
      }
    }
    ::close(out_fd);
    ::close(err_fd);
    {
      std::lock_guard lock(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
};

}  // namespace hv::boote2e
