// Child processes on Linux: posix_spawn in the agent's process group, a pipe
// for standard input and one pipe shared by standard output and standard
// error, read by one thread. Every process is held through a pidfd, so a kill
// never reaches a later process that reused the pid, and waits can be
// interrupted. Identity comes from /proc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/errno_text.h"
#include "core/file.h"
#include "core/format.h"
#include "platform/internal/boot_time.h"
#include "platform/process.h"

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace hv::platform {

namespace {

// errno as text, in the lower-case form the agent's messages use
// ("no such file or directory").
Error ErrnoError(int e) { return Error(ErrnoText(e)); }

constexpr std::size_t kReadChunk = 64 * 1024;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves `fd` to a number of 3 or more (close-on-exec), so that the child's
// standard descriptors can never collide with the pipe ends.
int AboveStd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    CloseFd(read);
    CloseFd(write);
  }
};

Error MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError(errno);
  p.read = AboveStd(fds[0]);
  p.write = AboveStd(fds[1]);
  if (p.read < 0 || p.write < 0) return ErrnoError(errno);
  return Error();
}

// Blocks until one of `fds` is readable (or hung up). Answers the index of
// the first ready one in the order given, or -1 on an unexpected poll failure.
int PollReadable(std::initializer_list<int> fds) {
  pollfd p[4];
  nfds_t n = 0;
  for (int fd : fds) p[n++] = pollfd{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(p, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents != 0) return static_cast<int>(i);
    }
  }
}

// Waits up to `timeout` for `fd` to become readable; true when it did.
bool ReadableWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return false;
  }
}

// Clears a wake-up left by an earlier, interrupted wait.
void DrainEventfd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void SignalEventfd(int fd) {
  std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(fd, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

// The names Go gives the common signals ("signal: killed").
std::string SignalName(int sig) {
  static const std::map<int, const char*> kNames = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
  };
  auto it = kNames.find(sig);
  if (it != kNames.end()) return it->second;
  return "signal " + std::to_string(sig);
}

Error StatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("exit status unknown");
}

// The agent's environment followed by `extra`; a later entry for a name
// replaces an earlier one (in the earlier one's place).
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  auto add = [&](std::string entry) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      out.push_back(std::move(entry));
      return;
    }
    std::string name = entry.substr(0, eq);
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const auto& e : extra) add(e);
  return out;
}

// Reaps the processes the agent started whose Child is gone (a supervisor
// dropped, an agent shutting down while its servers go on): each is waited
// for when it ends, so none stays a zombie for the rest of the agent's life.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  // Takes over `pidfd`.
  void Adopt(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mu_);
      procs_.push_back({pid, pidfd});
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    SignalEventfd(wake_fd_);
  }

  ~Reaper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      SignalEventfd(wake_fd_);
      thread_.join();
    }
    for (auto& p : procs_) CloseFd(p.pidfd);
    CloseFd(wake_fd_);
  }

 private:
  struct Proc {
    pid_t pid;
    int pidfd;
  };

  Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Run(std::stop_token stop) {
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.clear();
      fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& p : procs_) fds.push_back(pollfd{p.pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      DrainEventfd(wake_fd_);
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < procs_.size();) {
        int status = 0;
        pid_t rc = ::waitpid(procs_[i].pid, &status, WNOHANG);
        if (rc == procs_[i].pid || (rc < 0 && errno == ECHILD)) {
          CloseFd(procs_[i].pidfd);
          procs_.erase(procs_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<Proc> procs_;
  int wake_fd_;
  std::jthread thread_;
};

// The parent's ends of a child started held (see LaunchOptions::hold): the
// gate that lets it run its program, and the pipe that tells whether the
// program could be run.
struct HeldChild {
  int gate = -1;    // written to release the child; closed unwritten, it ends
  int report = -1;  // errno of a failed step, or end of file once the program runs
};

Error SpawnError(const LaunchOptions& o, int rc);

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, int pidfd, int stdin_fd, int out_fd, OutputSink sink, std::chrono::milliseconds grace)
      : pid_(pid),
        pidfd_(pidfd),
        stdin_fd_(stdin_fd),
        out_fd_(out_fd),
        sink_(std::move(sink)),
        grace_(grace) {
    reader_stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wait_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (out_fd_ >= 0) {
      reader_ = std::thread([this] { ReadOutput(); });
    } else {
      reader_done_ = true;
    }
  }

  ~PosixChild() override {
    if (reader_.joinable()) {
      SignalEventfd(reader_stop_fd_);
      reader_.join();
    }
    CloseFd(stdin_fd_);
    CloseFd(out_fd_);
    if (!reaped_ && pidfd_ >= 0) {
      Reaper::Get().Adopt(pid_, pidfd_);
      pidfd_ = -1;
    }
    CloseFd(pidfd_);
    CloseFd(reader_stop_fd_);
    CloseFd(wait_wake_fd_);
    // A held child never released ends without running its program.
    CloseFd(held_.gate);
    CloseFd(held_.report);
  }

  std::int64_t Pid() const override { return pid_; }

  // Keeps the parent's ends of a held child, and what Release needs to name
  // a program that could not be run.
  void Hold(HeldChild held, const LaunchOptions& o) {
    held_ = held;
    held_options_ = o;
  }

  Error Release() override {
    std::lock_guard lock(release_mu_);
    if (held_.gate < 0) return Error();
    const char go = 1;
    ssize_t n;
    do {
      n = ::write(held_.gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    CloseFd(held_.gate);
    // The report pipe ends when the program runs (close on exec), or tells
    // why it could not.
    int e = 0;
    do {
      n = ::read(held_.report, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    CloseFd(held_.report);
    if (n == static_cast<ssize_t>(sizeof e)) return SpawnError(held_options_, e);
    return Error();
  }

  bool Wait(std::stop_token stop, Error* end_error) override {
    DrainEventfd(wait_wake_fd_);
    {
      std::stop_callback wake(stop, [this] { SignalEventfd(wait_wake_fd_); });
      if (PollReadable({pidfd_, wait_wake_fd_}) != 0) return false;
    }
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    // ECHILD: someone else reaped it (SIGCHLD ignored); no status to tell.
    *end_error = rc == pid_ ? StatusError(status) : Error();
    reaped_ = true;

    // The output pipe normally closes with the process; a child it left
    // behind may keep it open, so the end is not held up beyond the grace.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, grace_, [this] { return reader_done_; });
    return true;
  }

  Error Kill() override {
    if (PidfdSendSignal(pidfd_, SIGKILL) != 0) {
      if (errno == ESRCH) return Error("process already finished");
      return Wrap(ErrnoError(errno), "kill: ");
    }
    return Error();
  }

  Error WriteStdin(const Context& ctx, std::string_view data) override {
    std::lock_guard lock(stdin_mu_);
    if (stdin_fd_ < 0) return Error("write stdin: file already closed");
    // The pipe is non-blocking: a full pipe is waited on with poll, which
    // the context can end. A reader that has gone away gives EPIPE: the
    // agent does not die of SIGPIPE (see IgnoreSigpipe), and this thread
    // keeps it blocked and consumes one raised here in case the agent's
    // disposition is the default.
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    int err = 0;
    Error ended;
    {
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::stop_callback on_end(ctx.StopToken(), [wake] { SignalEventfd(wake); });
      while (!data.empty()) {
        if ((ended = ctx.err())) break;
        ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n >= 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          err = errno;
          break;
        }
        if (!WaitWritable(ctx, wake)) {
          ended = ctx.err();
          break;
        }
      }
      CloseFd(wake);
    }
    if (err == EPIPE && !was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (ended) return Wrap(ended, "write stdin: ");
    if (err != 0) return Wrap(ErrnoError(err), "write stdin: ");
    return Error();
  }

 private:
  // Waits until the standard-input pipe takes more bytes; false when the
  // context ended first (woken through `wake`, or by its deadline).
  bool WaitWritable(const Context& ctx, int wake) {
    for (;;) {
      if (ctx.done()) return false;
      int timeout = -1;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        timeout = static_cast<int>(std::min<long long>(ms, INT32_MAX));
      }
      pollfd p[2] = {{stdin_fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(p, 2, timeout);
      if (rc < 0 && errno != EINTR) return true;  // let write() report it
      if (rc > 0 && p[0].revents != 0) return true;
    }
  }

  void ReadOutput() {
    auto buf = std::make_unique<char[]>(kReadChunk);
    LineCutter cutter;
    bool eof = false;
    for (;;) {
      // The stop request is looked at first: a process that never pauses
      // its output must not keep the reader from shutting down.
      if (PollReadable({reader_stop_fd_, out_fd_}) != 1) break;
      ssize_t n = ::read(out_fd_, buf.get(), kReadChunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        eof = true;
        break;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      try {
        cutter.Feed(std::string_view(buf.get(), static_cast<std::size_t>(n)), sink_);
      } catch (...) {
        // The sink's failure must not end the reading: the process would
        // block on a full pipe.
      }
      if (static_cast<std::size_t>(n) < kReadChunk && ReadableWithin(reader_stop_fd_, kGatherOutput)) break;
    }
    if (eof) {
      try {
        cutter.Finish(sink_);
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mu_);
      reader_done_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_;
  int pidfd_;
  int stdin_fd_;
  int out_fd_;
  int reader_stop_fd_ = -1;
  int wait_wake_fd_ = -1;
  OutputSink sink_;
  std::chrono::milliseconds grace_;
  bool reaped_ = false;  // Wait() took the exit status
  std::mutex stdin_mu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool reader_done_ = false;
  std::thread reader_;
  std::mutex release_mu_;
  HeldChild held_;  // guarded by release_mu_
  LaunchOptions held_options_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// fork/exec, for what posix_spawn cannot do: a child bound to the agent's
// life (the parent-death signal) or one held before it runs its program.
// Between fork and exec the child calls only async-signal-safe functions on
// memory prepared before the fork; an error reaches the parent as errno
// over a close-on-exec pipe. Returns the pid, or -1 with the errno of the
// failed step in `child_errno`. With `held`, the parent does not wait for
// the exec: the child waits on the gate first, and `held` gets the
// parent's ends.
pid_t ForkExec(const LaunchOptions& o, int in_read, int out_write, char** argv, char** envp, int* child_errno,
               HeldChild* held) {
  int report[2];
  int gate[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0 || (held != nullptr && ::pipe2(gate, O_CLOEXEC) != 0)) {
    *child_errno = errno;
    return -1;
  }
  const pid_t agent = ::getpid();
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  const char* exe = o.exe.c_str();
  const bool bare = o.exe.find('/') == std::string::npos;
  pid_t pid = ::fork();
  if (pid < 0) {
    *child_errno = errno;
    for (int fd : {report[0], report[1], gate[0], gate[1]}) CloseFd(fd);
    return -1;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (o.kill_with_agent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // The agent may have ended before the death signal was armed.
      if (::getppid() != agent) ::_exit(127);
    }
    if (o.new_session && ::setsid() < 0) fail(errno);
    if (::dup2(in_read, 0) < 0) fail(errno);
    if (out_write >= 0) {
      if (::dup2(out_write, 1) < 0 || ::dup2(out_write, 2) < 0) fail(errno);
    } else {
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    // Every other descriptor stays the agent's: all of them close on exec
    // (the report pipe only then, after a failed exec has been told).
    constexpr unsigned kCloseRangeCloexec = 1U << 2;
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    // Default dispositions and no blocked signal. A held child is a server
    // and keeps SIGPIPE ignored, as posix_spawn's children do.
    sigset_t none;
    sigemptyset(&none);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGPIPE || held == nullptr) ::signal(sig, SIG_DFL);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (held != nullptr) {
      // Released with a byte; the end of the gate (the agent is gone or
      // gave up) ends the child before it runs anything.
      ::close(gate[1]);
      char go = 0;
      ssize_t n;
      do {
        n = ::read(gate[0], &go, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) ::_exit(127);
    }
    if (bare) {
      ::execvpe(exe, argv, envp);
    } else {
      ::execve(exe, argv, envp);
    }
    fail(errno);
  }
  ::close(report[1]);
  if (held != nullptr) {
    ::close(gate[0]);
    held->gate = gate[1];
    held->report = report[0];
    return pid;
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *child_errno = e;
    return -1;
  }
  return pid;
}

Error SpawnError(const LaunchOptions& o, int rc) {
  bool bare = o.exe.find('/') == std::string::npos;
  if (bare && rc == ENOENT) {
    return Error("exec: " + Quote(o.exe) + ": executable file not found in $PATH");
  }
  if (!o.dir.empty()) {
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) != 0) return Wrap(ErrnoError(errno), "chdir " + o.dir + ": ");
    if (!S_ISDIR(st.st_mode)) return Wrap(ErrnoError(ENOTDIR), "chdir " + o.dir + ": ");
  }
  return Wrap(ErrnoError(rc), "fork/exec " + o.exe + ": ");
}

class PosixAttached final : public AttachedProcess {
 public:
  explicit PosixAttached(int pidfd) : pidfd_(pidfd) { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~PosixAttached() override {
    CloseFd(pidfd_);
    CloseFd(wake_fd_);
  }

  bool Wait(std::stop_token stop, Error* end_error) override {
    DrainEventfd(wake_fd_);
    {
      std::stop_callback wake(stop, [this] { SignalEventfd(wake_fd_); });
      if (PollReadable({pidfd_, wake_fd_}) != 0) return false;
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    *end_error = Error();  // not our child: its exit status cannot be read
    return true;
  }

  Error Kill() override {
    std::lock_guard lock(mu_);
    if (ended_) return Error();
    if (PidfdSendSignal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
      return Wrap(ErrnoError(errno), "kill: ");
    }
    return Error();
  }

 private:
  int pidfd_;
  int wake_fd_ = -1;
  std::mutex mu_;
  bool ended_ = false;
};

// SIGPIPE ignored in the agent, once, so that children inherit it.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

Result<std::string> ReadSmallFile(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return ErrnoError(errno);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return ErrnoError(*err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const LaunchOptions& o) {
  Pipe in;
  if (Error e = MakePipe(in)) return Wrap(e, "stdin pipe: ");
  Pipe out;
  if (o.output) {
    if (Error e = MakePipe(out)) return Wrap(e, "output pipe: ");
  }

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in.read, 0);
  if (o.output) {
    posix_spawn_file_actions_adddup2(actions.get(), out.write, 1);
    posix_spawn_file_actions_adddup2(actions.get(), out.write, 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), o.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  // The child starts with no blocked signals and default dispositions, even
  // where the agent ignores or blocks some (SIGINT...), except SIGPIPE, which
  // it starts ignoring: a console nobody reads any more makes its writes
  // fail, as on Windows, instead of killing a server left running for
  // re-adoption. posix_spawn can only pass an ignored signal on, so the agent
  // ignores SIGPIPE too (its own writes to closed pipes and sockets then
  // fail with EPIPE, which every caller handles).
  IgnoreSigpipe();
  SpawnAttr attr;
  sigset_t none, all_but_pipe;
  sigemptyset(&none);
  sigfillset(&all_but_pipe);
  sigdelset(&all_but_pipe, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all_but_pipe);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> argv_s;
  argv_s.reserve(o.args.size() + 1);
  argv_s.push_back(o.exe);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  if (o.clear_env) {
    env_s = o.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  } else if (!o.env.empty()) {
    env_s = MergedEnv(o.env);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  bool bare = o.exe.find('/') == std::string::npos;
  int rc = 0;
  HeldChild held;
  if (o.kill_with_agent || o.hold) {
    pid = ForkExec(o, in.read, o.output ? out.write : -1, argv.data(), env, &rc, o.hold ? &held : nullptr);
  } else {
    rc = bare ? ::posix_spawnp(&pid, o.exe.c_str(), actions.get(), attr.get(), argv.data(), env)
              : ::posix_spawn(&pid, o.exe.c_str(), actions.get(), attr.get(), argv.data(), env);
  }
  if (rc != 0) return SpawnError(o, rc);

  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CloseFd(held.gate);
    CloseFd(held.report);
    return Wrap(ErrnoError(e), "pidfd_open: ");
  }
  CloseFd(in.read);
  CloseFd(out.write);
  int stdin_fd = in.write;
  int out_fd = out.read;
  // Our end only (the child's is a description of its own): writes wait in
  // poll, where a context can end them.
  ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
  in.write = -1;
  out.read = -1;
  auto child = std::make_unique<PosixChild>(pid, pidfd, stdin_fd, out_fd, o.output, o.output_grace);
  if (o.hold) child->Hold(held, o);
  return std::unique_ptr<Child>(std::move(child));
}

Result<std::unique_ptr<AttachedProcess>> AttachedProcess::Attach(std::int64_t pid) {
  std::string prefix = "reattach process " + std::to_string(pid) + ": ";
  if (pid <= 0 || pid > static_cast<std::int64_t>(INT32_MAX)) return Wrap(ErrnoError(ESRCH), prefix);
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) return Wrap(ErrnoError(errno), prefix);
  return std::unique_ptr<AttachedProcess>(new PosixAttached(fd));
}

namespace internal {

namespace {

Result<std::string> ReadBootId() {
  int err = 0;
  HV_ASSIGN_OR_RETURN(std::string id, ReadSmallFile("/proc/sys/kernel/random/boot_id", &err));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return Error("empty boot_id");
  return id;
}

Result<std::int64_t> ReadBtime() {
  int err = 0;
  HV_ASSIGN_OR_RETURN(std::string stat, ReadSmallFile("/proc/stat", &err));
  std::size_t bt = stat.find("\nbtime ");
  if (bt == std::string::npos) return Error("no btime in /proc/stat");
  return static_cast<std::int64_t>(std::atoll(stat.c_str() + bt + 7));
}

// "<boot id> <seconds>" of the store, when it names `boot_id`.
std::optional<std::int64_t> StoredFor(const std::filesystem::path& store, const std::string& boot_id) {
  int err = 0;
  auto text = ReadSmallFile(store.string(), &err);
  if (!text.ok()) return std::nullopt;
  std::istringstream in(*text);
  std::string id;
  long long seconds = 0;
  if (!(in >> id >> seconds) || id != boot_id || seconds <= 0) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

BootTimeSources SystemBootTimeSources() { return BootTimeSources{ReadBootId, ReadBtime}; }

BootTime::BootTime(BootTimeSources sources, std::filesystem::path store)
    : sources_(std::move(sources)), store_(std::move(store)) {}

void BootTime::SetStore(std::filesystem::path store) {
  std::lock_guard lock(mu_);
  store_ = std::move(store);
  seconds_.reset();  // an earlier agent of this boot may have kept an older first read
}

Result<std::int64_t> BootTime::Seconds() {
  std::lock_guard lock(mu_);
  // Without a boot id (no /proc/sys), the first read of this process stands.
  auto id = sources_.boot_id();
  const std::string boot_id = id.ok() ? *id : std::string();
  if (seconds_ && boot_id == boot_id_) return *seconds_;
  if (!boot_id.empty() && !store_.empty()) {
    if (auto kept = StoredFor(store_, boot_id)) {
      boot_id_ = boot_id;
      seconds_ = *kept;
      return *seconds_;
    }
  }
  HV_ASSIGN_OR_RETURN(std::int64_t now, sources_.btime());
  boot_id_ = boot_id;
  seconds_ = now;
  if (!boot_id.empty() && !store_.empty()) {
    // Best effort: without the store a later agent reads btime afresh.
    if (!MakeDirs(store_.parent_path()))
      (void)AtomicWrite(store_, boot_id + " " + std::to_string(now) + "\n");
  }
  return now;
}

namespace {

BootTime& SharedBootTime() {
  static BootTime boot(SystemBootTimeSources());
  return boot;
}

}  // namespace

Result<ProcessIdentity> QueryProcessIdentity(std::int64_t pid, BootTime& boot) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(INT32_MAX)) return kErrProcessNotFound;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string prefix = "open process " + std::to_string(pid) + ": ";

  int err = 0;
  auto stat = ReadSmallFile(dir + "/stat", &err);
  if (!stat.ok()) {
    if (err == ENOENT || err == ESRCH) return kErrProcessNotFound;
    return Wrap(stat.error(), prefix);
  }
  // pid (comm) state ppid ... ; comm may hold spaces and parentheses, so
  // the fields are counted from the last ')'.
  std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return Wrap(Error("malformed " + dir + "/stat"), prefix);
  std::istringstream fields(stat->substr(paren + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return kErrProcessNotFound;  // ended
  std::string skip;
  for (int i = 0; i < 18; ++i) fields >> skip;  // ppid .. itrealvalue
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return Wrap(Error("malformed " + dir + "/stat"), prefix);

  auto boot_seconds = boot.Seconds();
  if (!boot_seconds.ok()) return Wrap(boot_seconds.error(), prefix);

  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  const auto t = static_cast<unsigned long long>(ticks);
  // Whole seconds and the remainder in integers: the same process always
  // yields the same nanosecond value.
  std::chrono::nanoseconds since_boot =
      std::chrono::seconds(start_ticks / t) + std::chrono::nanoseconds((start_ticks % t) * 1000000000ULL / t);

  ProcessIdentity id;
  id.pid = pid;
  id.created_at =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(*boot_seconds) + since_boot));
  char link[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string exe(link, static_cast<std::size_t>(n));
    // An image replaced on disk while the process runs (a runtime update)
    // still names the path it was started from.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    id.exe = std::move(exe);
  }
  return id;
}

}  // namespace internal

Result<ProcessIdentity> QueryProcessIdentity(std::int64_t pid) {
  return internal::QueryProcessIdentity(pid, internal::SharedBootTime());
}

void KeepBootTimeIn(const std::filesystem::path& data_dir) {
  internal::SharedBootTime().SetStore(data_dir / internal::kBootTimeFile);
}

}  // namespace hv::platform
