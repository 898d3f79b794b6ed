// Programs run as child processes for a test.
//
// Run starts one, feeds it its standard input and waits for it to end,
// collecting its output. ChildProcess is one the test talks to while it
// runs: lines written to its standard input, signals (POSIX), and its
// standard output and error collected as they arrive. The child leads a
// process group of its own (Windows: a kill-on-close job), which is killed
// when the test lets go of it, so whatever it started goes down with it.
// POSIX and Windows sources sit behind this header.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::testing {

// A ceiling against hangs, never a timing a test depends on.
inline constexpr std::chrono::seconds kHangCeiling{60};

// The status of a child ended by Kill: 128 + SIGKILL; Windows: the exit code
// TerminateProcess gives it.
#if defined(_WIN32)
inline constexpr int kKilledStatus = 1;
#else
inline constexpr int kKilledStatus = 128 + 9;
#endif

// Variables to set (a value) or unset (nullopt) on top of the test's own.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal (POSIX)
  std::string out;
  std::string err;
};

struct RunOptions {
  EnvChanges env;
  std::string stdin_data;
  std::string cwd;
  std::chrono::milliseconds timeout{60000};  // killed after this
};

// Runs argv (argv[0] a path, or a name looked up on PATH) to its end.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Where a ChildProcess's standard error goes: a pipe, or the slave side of a
// pseudo-terminal 120 columns wide that passes bytes through unchanged (no
// "\n" to "\r\n"), for programs that behave differently on a terminal.
// Windows has no pseudo-terminal to hand: there it is a pipe either way.
enum class StderrTo { kPipe, kTerminal };

class ChildProcess {
 public:
  // Starts argv (argv[0] a path, or a name looked up on PATH) in `cwd` (ours
  // when empty). A program that cannot be started exits with 127.
  explicit ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {},
                        const std::string& cwd = "", StderrTo stderr_to = StderrTo::kPipe);
  // Kills the child's process group unless it has ended, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Write(const std::string& text);
  void CloseStdin();
#if !defined(_WIN32)
  void Signal(int sig);
#endif
  // Ends the child at once (SIGKILL; Windows: TerminateProcess, exit code 1).
  void Kill();
  pid_t Pid() const { return pid_; }

  // Waits until pred(stdout, stderr) holds; false when the output ended or
  // `limit` passed without it. The predicate is checked at every new output
  // and every few milliseconds, so it may also look at files.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& pred,
               std::chrono::milliseconds limit = kHangCeiling);
  bool WaitOut(const std::string& piece, std::chrono::milliseconds limit = kHangCeiling);
  bool WaitErr(const std::string& piece, std::chrono::milliseconds limit = kHangCeiling);

  // The exit status (128 + signal for a signal), once the output has been
  // read to its end; nothing when it did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = kHangCeiling);
  bool Running() { return !Exited(); }

  std::string Out() const;
  std::string Err() const;

 private:
  bool Exited();

  pid_t pid_ = -1;
#if defined(_WIN32)
  struct Handles;  // the process, its job and the pipes
  void Read(void* pipe, bool is_out);
  std::unique_ptr<Handles> handles_;
  std::thread err_reader_;
  int open_streams_ = 0;
#else
  void Read(int out_fd, int err_fd);
  int stdin_ = -1;
#endif
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
};

}  // namespace hv::testing
