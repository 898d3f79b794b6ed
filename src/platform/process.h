// Child processes: starting a program with a standard-input pipe and its
// console output (standard output and standard error as one stream) handed to
// a sink line by line; reading who a running process is; attaching to a
// running process the agent did not start. POSIX and Windows sources sit
// behind this header.
//
// This header stays free of third-party includes: the Windows source is
// syntax-checked with MinGW, which sees only the standard library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace hv::platform {

// Who a process is. A pid alone is never enough: pids are reused, so the
// creation time (and the image path) tell one process from a later one with
// the same pid.
struct ProcessIdentity {
  std::int64_t pid = 0;
  // When the operating system created the process; the zero time_point (the
  // clock's epoch) when unknown.
  std::chrono::system_clock::time_point created_at{};
  // Full path of the process's image; empty when unknown.
  std::string exe;
};

// No process has this pid, or it has already ended ("process not found").
extern const Error kErrProcessNotFound;

// Reads the identity of a running process. kErrProcessNotFound when there is
// no such process or it has ended; other failures are wrapped as
// "open process <pid>: ...". An unreadable image path is left empty and is
// not an error.
//
// On Linux the creation time is the boot time plus the start time of
// /proc/<pid>/stat. The boot time of /proc/stat moves when the wall clock is
// stepped, so it is read once per boot and kept (see KeepBootTimeIn): every
// read within one boot yields the same creation time.
Result<ProcessIdentity> QueryProcessIdentity(std::int64_t pid);

// Keeps the boot time in `data_dir` (file "btime", keyed by the boot id of
// /proc/sys/kernel/random/boot_id), so that a later agent of the same boot
// reads the same creation times. Until this is called the boot time is kept
// in memory only. Nothing to do on Windows, whose creation times are
// absolute.
void KeepBootTimeIn(const std::filesystem::path& data_dir);

// Receives console output: each call carries one or more whole lines, each
// ending in a line feed. Called from one reader thread at a time, in the
// order the process wrote.
using OutputSink = std::function<void(std::string_view lines)>;

// Console lines longer than this are cut: the first kMaxConsoleLine bytes are
// delivered as a line of their own and the rest of that line is dropped, so a
// child writing without line feeds cannot make the agent buffer without
// bound.
inline constexpr std::size_t kMaxConsoleLine = 64 * 1024;

// A server that logs thousands of lines a second writes each one on its own;
// reading them one by one would wake the console reader once a line. After a
// read that emptied the pipe the reader lets the output gather this long, so
// it wakes a few hundred times a second at most. The first line of a burst is
// passed on at once; the lines behind it wait at most this long.
inline constexpr std::chrono::milliseconds kGatherOutput{5};

struct LaunchOptions {
  std::string dir;                // working directory; empty = the agent's
  std::string exe;                // program; a bare name is looked up in PATH
  std::vector<std::string> args;  // arguments after the program name
  // NAME=value entries added to the agent's environment (a later entry for a
  // name wins); empty = inherit the agent's environment unchanged.
  std::vector<std::string> env;
  // The environment is `env` alone: nothing of the agent's is inherited (for
  // programs that must not see its secrets).
  bool clear_env = false;
  // The process ends when the agent does. Linux: PR_SET_PDEATHSIG(SIGKILL),
  // set in the child before exec; a child whose starter is already gone by
  // then ends at once. The signal follows the thread that started the
  // process, so start it from a thread that lives as long as the process
  // should. Windows: nothing here; see AssignKillOnCloseJob (kill_on_close.h).
  bool kill_with_agent = false;
  // Standard output and standard error, as one stream; empty = discarded.
  OutputSink output;
  // Start the process in a session of its own (setsid on POSIX), away from
  // the agent's terminal and process group. The desktop service's servers
  // do; the boot command's share the console's process group (Ctrl+C reaches
  // both). Windows sets no creation flags and ignores it.
  bool new_session = false;
  // The process is created but waits before it runs the program, until
  // Child::Release: its pid and creation time can be recorded first, so that
  // an agent that dies at any moment leaves either no running program or
  // one it has recorded. A held process whose agent ends (or that is
  // destroyed) before the release ends without running anything. POSIX
  // only; on Windows the program runs at once and Release does nothing.
  bool hold = false;
  // After the process has ended, how long Wait() keeps waiting for the rest
  // of its output. Output can stay open longer than the process itself when
  // the process left children behind that inherited it.
  std::chrono::milliseconds output_grace{2000};
};

// A process the agent started. It starts with SIGPIPE ignored (POSIX): once
// nobody reads its console any more, a write fails as it would on Windows
// instead of killing a server left running for re-adoption. Destroying the
// object stops reading its output and releases its handles; it does not end
// the process, which is still reaped when it ends (no zombies).
class Child {
 public:
  // Starts the process. Fails with "stdin pipe: ..." when the standard-input
  // pipe cannot be made, otherwise with the operating system's start error.
  static Result<std::unique_ptr<Child>> Start(const LaunchOptions& options);

  virtual ~Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  virtual std::int64_t Pid() const = 0;

  // Lets a process started with LaunchOptions::hold run its program. Fails
  // with the start error when the program could not be run (the process
  // then ends by itself). Does nothing for a process not held, or after
  // the first call.
  virtual Error Release() { return Error(); }

  // Blocks until the process has ended and its output has been delivered
  // (or the output grace has passed). Returns false, without waiting further,
  // when `stop` is requested first. Otherwise stores the end error: empty for
  // exit status 0, "exit status N" for another status, "signal: killed" and
  // the like for a POSIX signal. Call from one thread only.
  virtual bool Wait(std::stop_token stop, Error* end_error) = 0;

  // Ends the process at once (SIGKILL / TerminateProcess). Safe at any time:
  // it never reaches another process that later got the same pid.
  virtual Error Kill() = 0;

  // Writes `data` to the process's standard input; gives up with ctx.err()
  // when `ctx` ends first (a process that stopped reading its input must not
  // block the caller).
  virtual Error WriteStdin(const Context& ctx, std::string_view data) = 0;

 protected:
  Child() = default;
};

// A running process the agent did not start (or no longer owns), held by a
// handle that stays valid while the process lives and after it ends.
class AttachedProcess {
 public:
  // Attaches to the process `pid`. Fails with "reattach process <pid>: ...".
  static Result<std::unique_ptr<AttachedProcess>> Attach(std::int64_t pid);

  virtual ~AttachedProcess() = default;
  AttachedProcess(const AttachedProcess&) = delete;
  AttachedProcess& operator=(const AttachedProcess&) = delete;

  // Blocks until the process has ended; false when `stop` is requested first.
  // The end error is "exit status N" for a non-zero exit code where the
  // operating system tells it (Windows); on Linux a process that is not our
  // child has no readable status, so the end error is empty.
  virtual bool Wait(std::stop_token stop, Error* end_error) = 0;

  // Ends the process (SIGKILL / TerminateProcess with exit code 1); success
  // without doing anything once it has ended.
  virtual Error Kill() = 0;

 protected:
  AttachedProcess() = default;
};

// Cuts a byte stream into console lines for an OutputSink: whole lines are
// passed on in as few calls as possible, the bytes after the last line feed
// wait for the rest of their line, and a line longer than `max_line` is cut
// to its first `max_line` bytes (the rest, up to the next line feed, is
// dropped). Memory stays within `max_line` whatever the input.
class LineCutter {
 public:
  explicit LineCutter(std::size_t max_line = kMaxConsoleLine) : max_line_(max_line) {}

  void Feed(std::string_view data, const OutputSink& sink);
  // End of input: a pending partial line is delivered with a line feed added.
  void Finish(const OutputSink& sink);

  std::size_t Pending() const { return partial_.size(); }

 private:
  std::size_t max_line_;
  std::string partial_;      // bytes of the current line not yet delivered
  bool discarding_ = false;  // inside an over-long line that was already cut
};

}  // namespace hv::platform
