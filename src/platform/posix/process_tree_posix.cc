// POSIX: the program runs in a process group of its own, started by
// posix_spawn with default signal dispositions; a pidfd and an eventfd let
// one poll loop read its output, see its end and hear a cancel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stop_token>

#include "core/errno_text.h"
#include "platform/process_tree.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

Error Errno(std::string_view what, int err) { return Error(std::string(what) + ": " + ErrnoText(err)); }

// The spawn attributes and file actions, released at the end of scope.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Error Spawn(const fs::path& program, const std::vector<std::string>& args, int out_fd, pid_t* pid) {
  SpawnSetup s;
  const std::string dir = program.parent_path().empty() ? "." : program.parent_path().string();
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&s.actions, out_fd, 2);
  posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  // A group of its own, so that the whole tree it starts can be ended at
  // once; default signal dispositions and an empty mask, whatever the agent
  // ignores or blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  // The program's own directory is the working directory: a relative
  // program path would then name the wrong file.
  std::error_code ec;
  const std::string exe = fs::absolute(program, ec).string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int err = posix_spawn(pid, exe.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (err != 0) return Errno("start " + exe, err);
  return {};
}

}  // namespace

TreeOutcome RunProcessTree(const Context& ctx, const fs::path& program, const std::vector<std::string>& args,
                           const std::function<void(std::string_view)>& output) {
  if (ctx.done()) return {-1, ctx.err()};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, Errno("output pipe", errno)};
  UniqueFd out(pipe_fds[0]);
  UniqueFd out_w(pipe_fds[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return {-1, Errno("eventfd", errno)};

  pid_t pid = 0;
  if (Error e = Spawn(program, args, out_w.get(), &pid)) return {-1, e};
  out_w.Reset();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::stop_callback on_cancel(ctx.StopToken(), [&wake] {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });

  bool exited = false, canceled = false;
  int status = 0;
  Error wait_error;
  auto reap = [&] {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        wait_error = Errno("wait", errno);
        break;
      }
    }
    exited = true;
    // Whatever the program left running in its group ends with it, so that
    // nothing keeps the output open.
    ::killpg(pid, SIGKILL);
  };

  char buf[16384];
  while (out.get() >= 0 || !exited) {
    pollfd fds[3];
    nfds_t n = 0;
    const int out_i = out.get() >= 0 ? static_cast<int>(n) : -1;
    if (out.get() >= 0) fds[n++] = {out.get(), POLLIN, 0};
    const int pid_i = !exited && pidfd.get() >= 0 ? static_cast<int>(n) : -1;
    if (pid_i >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    const int wake_i = !canceled ? static_cast<int>(n) : -1;
    if (wake_i >= 0) fds[n++] = {wake.get(), POLLIN, 0};
    if (n == 0 || (out_i < 0 && pid_i < 0)) {
      // Output closed and no pidfd to watch: wait for the end directly.
      reap();
      break;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      ::killpg(pid, SIGKILL);
      reap();
      return {-1, Errno("poll", errno)};
    }
    if (wake_i >= 0 && fds[wake_i].revents != 0) {
      canceled = true;
      ::killpg(pid, SIGKILL);
    }
    if (out_i >= 0 && fds[out_i].revents != 0) {
      const ssize_t got = ::read(out.get(), buf, sizeof buf);
      if (got > 0) {
        if (output) output(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.Reset();
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents != 0) reap();
  }
  if (!exited) reap();

  if (canceled) return {-1, ctx.err() ? ctx.err() : Error("canceled")};
  if (wait_error) return {-1, wait_error};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), Error()};
  return {-1, Error()};
}

}  // namespace hv::platform
