// Self-update on Linux: the package waits in <data dir>/updates (0700, owned
// by the agent's user), is read back without following symbolic links, and
// is handed to xdg-open in a session of its own. xdg-open is started through
// an intermediate process that leaves at once, so the opener is never the
// agent's child: it outlives the agent and never lingers as a zombie.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/errno_text.h"
#include "core/file.h"
#include "platform/installer.h"
#include "platform/internal/xdg_open.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

// errno as text, in the lower-case form the agent's messages use.
Error OpError(std::string_view op, const fs::path& path, int e) {
  return Error(std::string(op) + " " + path.string() + ": " + ErrnoText(e));
}

// The first executable regular file called `name` in the directories of
// `path_list` (an empty element is the working directory), as exec.LookPath.
std::optional<fs::path> LookPath(std::string_view name, std::string_view path_list) {
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// In a forked child: report errno to the parent and leave.
[[noreturn]] void ReportAndExit(int fd, int e) {
  ssize_t n = ::write(fd, &e, sizeof e);
  (void)n;
  ::_exit(127);
}

// In the opener's own process, before exec: standard streams on /dev/null,
// no blocked signals, default dispositions (ignored ones survive exec).
void PrepareOpener(int report_fd) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) ReportAndExit(report_fd, errno);
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    if (::dup2(null_fd, std_fd) < 0) ReportAndExit(report_fd, errno);
  }
  if (null_fd > 2) ::close(null_fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for some
}

// `value` of the environment variable, or empty.
std::string_view EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// One word for a POSIX shell: as it is when it holds only characters the
// shell takes literally, else in single quotes.
std::string ShellWord(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

fs::path DefaultUpdateDir() { return AgentDataDir() / "updates"; }

Error MakeUpdateDir(const fs::path& dir) {
  if (dir.has_parent_path()) HV_TRY(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return OpError("mkdir", dir, errno);
  // Whether new or found, it must be our own real directory: opened without
  // following a link, its owner and mode checked and set through the handle.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return Error("mkdir " + dir.string() + ": exists and is not a directory");
    return OpError("open", dir, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) {
    return Error("mkdir " + dir.string() + ": owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return OpError("chmod", dir, errno);
  return {};
}

Result<std::string> PackageSha256(const fs::path& package) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return OpError("open", package, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OpError("stat", package, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + package.string() + ": not a regular file");
  Hasher hasher(DigestAlgo::kSha256);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("read", package, errno);
    }
    if (n == 0) break;
    hasher.Update(buf.data(), static_cast<size_t>(n));
  }
  return hasher.Hex();
}

Error CheckInstallerHandOff() {
  if (!EnvText("INVOCATION_ID").empty() && EnvText("MANAGERPID").empty()) {
    return Error("the agent runs as a system service");
  }
  if (EnvText("DISPLAY").empty() && EnvText("WAYLAND_DISPLAY").empty()) return Error("no desktop session");
  return {};
}

std::string ManualInstallCommand(const fs::path& package) {
  std::error_code ec;
  fs::path absolute = fs::absolute(package, ec);
  if (ec) absolute = package;
  return "cd " + ShellWord(absolute.parent_path().string()) + " && sudo apt install " +
         ShellWord("./" + absolute.filename().string());
}

Error LaunchInstaller(const fs::path& package) {
  std::error_code ec;
  fs::path absolute = fs::absolute(package, ec);
  if (ec) absolute = package;
  return internal::XdgOpenDetached(absolute.string());
}

namespace internal {

Error XdgOpenDetached(const std::string& target) {
  const char* path_env = std::getenv("PATH");
  const std::string path_list = path_env != nullptr ? path_env : "";
  std::optional<fs::path> exe = LookPath("xdg-open", path_list);
  if (!exe) {
    return Error("xdg-open not found at " + path_list +
                 ": exec: \"xdg-open\": executable file not found in $PATH");
  }

  // Everything the children need is ready before fork: after it, only
  // async-signal-safe calls.
  std::string exe_text = exe->string();
  std::string target_text = target;
  std::string arg0 = "xdg-open";
  char* argv[] = {arg0.data(), target_text.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error("fork/exec " + exe_text + ": " + ErrnoText(e));
  }
  if (middle == 0) {
    ::close(report[0]);
    if (::setsid() < 0) ReportAndExit(report[1], errno);
    pid_t opener = ::fork();
    if (opener < 0) ReportAndExit(report[1], errno);
    if (opener > 0) ::_exit(0);
    PrepareOpener(report[1]);
    ::execv(exe_text.c_str(), argv);
    ReportAndExit(report[1], errno);
  }
  ::close(report[1]);
  // The pipe ends when both children let go of it: the middle one by
  // leaving, the opener by exec (close-on-exec) or by reporting a failure.
  int child_errno = 0;
  size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == sizeof child_errno) return Error("fork/exec " + exe_text + ": " + ErrnoText(child_errno));
  return {};
}

}  // namespace internal

}  // namespace hv::platform
