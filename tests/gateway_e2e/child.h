// A program run as a child process that a test talks to while it runs: lines
// written to its standard input, signals, and its standard output and error
// collected as they arrive. The child leads a process group of its own, which
// is killed when the test lets go of it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::gatewaye2e {

// A ceiling against hangs, never a timing the test depends on.
inline constexpr std::chrono::seconds kHangCeiling{60};

class Child {
 public:
  // `env`: variables to set (a value) or unset (nullopt) on top of ours.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::string& cwd = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    ::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
  }

  ~Child() {
    CloseStdin();
    if (!Exited()) {
      ::kill(-pid_, SIGKILL);
      (void)Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Write(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits until pred(stdout, stderr) holds; false when the output ended
  // without it. The predicate is checked at every new output and every few
  // milliseconds, so it may also look at files.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
    std::unique_lock lock(mu_);
    while (!pred(out_, err_) && !eof_ && std::chrono::steady_clock::now() < deadline) {
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return pred(out_, err_);
  }
  bool WaitErr(const std::string& piece) {
    return WaitFor(
        [&](const std::string&, const std::string& err) { return err.find(piece) != std::string::npos; });
  }

  // The exit status (128 + signal for a signal); nothing when it did not end.
  std::optional<int> Wait() {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, kHangCeiling, [&] { return eof_; });
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool Running() { return !Exited(); }

  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  void Read(int out_fd, int err_fd) {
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
        const bool is_out = fds[i].fd == out_fd;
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

}  // namespace hv::gatewaye2e
