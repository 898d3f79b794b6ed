// The process supervisor: starts game-server processes, stops them through a
// stop ladder, notices when they end, restarts them after a crash with
// growing delays, gives up when they crash too often, re-adopts a process that
// outlived an agent restart, and reports every state change as an Event on
// one bounded queue.
//
// It knows nothing of games or recipes: it is handed a Spec and talks to
// processes through Launcher and Process, so a process it started and one it
// re-adopted are handled alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/process.h"

namespace hv::supervisor {

// ---------------------------------------------------------------------------
// States shared across the agent.

// The state of a server. Its word (StateWord) is what goes to disk, to the
// gateway and to the page; nothing else is compared against the words.
enum class State {
  kStopped,
  kStarting,
  kOnline,
  kStopping,
  kCrashed,
  kCrashLooping,
  kInstalling,  // reported while an install runs; never set by the supervisor
};

// "stopped", "starting", "online", "stopping", "crashed", "crashlooping",
// "installing".
std::string_view StateWord(State state);

// Whether a server in `state` has a process coming up or serving: starting
// or online.
inline bool IsRunning(State state) { return state == State::kStarting || state == State::kOnline; }
// The state a word names; nothing for any other word.
std::optional<State> ParseState(std::string_view word);

// ---------------------------------------------------------------------------
// Launch spec.

// What one rung of a stop ladder does: write a command to standard input and
// wait, or kill the process.
enum class StopKind { kStdin, kKill };

// "stdin", "kill".
std::string_view StopKindWord(StopKind kind);
// The kind a word names; nothing for any other word.
std::optional<StopKind> ParseStopKind(std::string_view word);

// One rung of a stop ladder.
struct StopStep {
  std::optional<StopKind> kind;         // empty: a kind the supervisor does not know; skipped
  std::string command;                  // written to standard input for kStdin
  std::chrono::nanoseconds timeout{0};  // how long to wait for the exit after it
};

// Receives the process's standard output and standard error as one stream,
// whole lines at a time (each call holds one or more lines ending in a line
// feed; over-long lines are cut). Called from the process's reader thread; it
// should not block for long, since the process waits while it does.
using ConsoleWriter = platform::OutputSink;

// Called with a new process's identity after the process exists and before
// it runs its program (where the launcher can hold it: ExecLauncher on
// POSIX); an error ends the process and fails the launch.
using BeforeRunFunc = std::function<Error(const platform::ProcessIdentity& identity)>;

struct Spec {
  std::string server_id;          // key of the server within the supervisor
  std::string dir;                // working directory
  std::string exe;                // program path
  std::vector<std::string> args;  // arguments
  // NAME=value entries added to the agent's environment; empty = inherit.
  std::vector<std::string> env;
  std::vector<StopStep> stop;    // the stop ladder, in order
  bool autostart = false;        // carried along; the supervisor does not act on it
  ConsoleWriter console_writer;  // optional
  BeforeRunFunc before_run;      // optional
};

// Who a process is (pid, creation time, image path); see SameCreationTime and
// SameExe for when two identities name the same process.
using Identity = platform::ProcessIdentity;

// One state change.
struct Event {
  std::string server_id;
  State state = State::kStopped;
  std::chrono::system_clock::time_point at;  // supervisor clock
  std::string detail;                        // human-readable reason
  std::vector<std::string> tail_log_lines;   // left empty by the supervisor
  std::optional<Identity> identity;          // when the current process tells it
};

// ---------------------------------------------------------------------------
// Fixed errors.

extern const Error kErrProcessNotFound;   // "supervisor: process not found"
extern const Error kErrStdinUnavailable;  // "supervisor: stdin is not available (process was adopted after an
                                          // agent restart)"

// ---------------------------------------------------------------------------
// Constants of the crash policy.

inline constexpr std::size_t kEventQueueCapacity = 64;
inline constexpr std::chrono::minutes kCrashWindow{10};
inline constexpr std::size_t kCrashLoopThreshold = 5;
inline constexpr std::chrono::seconds kRestartDelays[] = {
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(60), std::chrono::seconds(300)};

// ---------------------------------------------------------------------------
// Processes and launchers.

// Fires once, when a process has ended, and stays fired.
class DoneSignal {
 public:
  explicit DoneSignal(std::stop_token token) : token_(std::move(token)) {}
  bool Fired() const { return token_.stop_requested(); }
  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or `stop` is requested; answers fired().
  bool Wait(std::stop_token stop) const;
  // Blocks until fired or `ctx` ends; answers fired().
  bool Wait(const Context& ctx) const;
  // A token that is stopped when the signal fires (for std::stop_callback).
  const std::stop_token& token() const { return token_; }

 private:
  std::stop_token token_;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual DoneSignal Done() const = 0;
  // The end error once ended (empty for a clean exit); empty before.
  virtual Error Err() const = 0;
  // Ends the process; only the first call acts.
  virtual Error Kill() = 0;
  // Writes `text` and a line feed to the process's standard input; gives up
  // with ctx.err() when `ctx` ends before the process took it all.
  virtual Error WriteStdin(const Context& ctx, std::string_view text) = 0;
};

// Optional extra of a Process: the operating system's identity of it.
class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  // The identity, or nothing when it is not known.
  virtual std::optional<Identity> OSIdentity() const = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the process of `spec`; cancelling `ctx` before the process ends
  // kills it.
  virtual Result<std::shared_ptr<Process>> Launch(const Context& ctx, const Spec& spec) = 0;
};

// Reads the identity of a running process by pid; kErrProcessNotFound when
// there is none.
class ProcessQuery {
 public:
  virtual ~ProcessQuery() = default;
  virtual Result<supervisor::Identity> Identity(std::int64_t pid) = 0;
};

// Takes hold of a running process the agent did not start.
class Reattacher {
 public:
  virtual ~Reattacher() = default;
  virtual Result<std::shared_ptr<Process>> Reattach(const supervisor::Identity& identity) = 0;
};

// The standard launcher: the platform's child processes. Children start
// with SIGPIPE ignored (POSIX), so a server outlives a console nobody reads.
class ExecLauncher : public Launcher {
 public:
  struct Options {
    // Each process in a session of its own (setsid on POSIX): the desktop
    // service's servers. The boot command's share the console's process
    // group.
    bool new_session = false;
  };

  ExecLauncher() = default;
  explicit ExecLauncher(Options options) : options_(options) {}

  Result<std::shared_ptr<Process>> Launch(const Context& ctx, const Spec& spec) override;

 private:
  Options options_;
};

// The operating system's process query and re-attacher.
std::shared_ptr<ProcessQuery> SystemProcessQuery();
std::shared_ptr<Reattacher> SystemReattacher();

// ---------------------------------------------------------------------------
// Identity rules.

// False when either time is zero (unknown); otherwise true when they differ
// by at most 2 ms.
bool SameCreationTime(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b);
// True when either path is empty; otherwise both are cleaned lexically ("/"
// and "\" both separate) and compared without regard to letter case.
bool SameExe(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The supervisor.

// Answers the current time.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
// Runs `action` once after `delay` (on some other thread, or wherever the
// scheduler chooses). There is no way to cancel it; the supervisor's actions
// check whether they still apply when they run.
using SchedulerFunc = std::function<void(std::chrono::nanoseconds delay, std::function<void()> action)>;

// One supervised server as seen from outside.
class Server {
 public:
  virtual ~Server() = default;
  virtual const Spec& spec() const = 0;
  virtual supervisor::State State() const = 0;
};

// What Adopt found.
struct Adoption {
  std::shared_ptr<Process> process;  // the adopted process, when adopted
  bool adopted = false;
};

class Supervisor {
 public:
  struct Options {
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<ProcessQuery> query;     // default: SystemProcessQuery()
    std::shared_ptr<Reattacher> reattacher;  // default: SystemReattacher()
    ClockFunc clock;                         // default: the system clock
    SchedulerFunc scheduler;                 // default: the supervisor's timer thread
  };

  // Options left empty take the system's: the process query and
  // re-attacher, the real clock and a timer thread of its own.
  explicit Supervisor(Options options);
  // Pending timers are dropped; processes are left running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Registers a server in state "stopped" (no event).
  Result<std::shared_ptr<const Server>> Add(Spec spec);
  Error Start(const Context& ctx, std::string_view server_id);
  // Walks the stop ladder; returns once the kill is issued (the "stopped"
  // event follows when the process has ended).
  Error Stop(const Context& ctx, std::string_view server_id);
  // Walks the stop ladder of a server that runs but no longer serves (a
  // hung process): "stopping" with `detail`, and the process's end counts
  // as a crash with that detail, so the crash policy decides the restart.
  // Nothing happens unless the server is starting or online. A Stop during
  // it turns it into a requested stop (the server stays down).
  Error StopAsCrash(const Context& ctx, std::string_view server_id, std::string detail);
  // "starting" → "online"; nothing in any other state or for an unknown id.
  void MarkOnline(std::string_view server_id, std::string_view detail);
  // The current state; nothing for an unknown id.
  std::optional<supervisor::State> State(std::string_view server_id) const;
  // Takes back a process that survived an agent restart, by its recorded
  // identity; a process that is gone or not the same counts as a crash.
  // The pid and the creation time decide: a program that replaced itself
  // (a start script that execs the server) keeps both, a reused pid never
  // keeps the creation time. The image may thus differ from the recorded
  // one; the adopted process tells the one it runs now.
  Result<Adoption> Adopt(std::string_view server_id, const Identity& recorded, supervisor::State last_state);
  // The one event queue of this supervisor (capacity 64; events are dropped
  // while it is full). Its consumer must keep draining it.
  BoundedQueue<Event>& Events();

  class Impl;

 private:
  class TimerThread;
  std::shared_ptr<TimerThread> timers_;  // only with the default scheduler
  std::shared_ptr<Impl> impl_;
};

}  // namespace hv::supervisor
