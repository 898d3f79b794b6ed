/*
 * Starts, identifies, signals and attaches to real processes and checks what the platform layer
 * reports about them. A typical test fills a LaunchOptions, starts it through StartOrDie, acts on
 * the Child and collects the end with Wait, while output gathers in a Collected. An Error counts
 * as true when it holds a failure, so ASSERT_FALSE around Kill, Release or WriteStdin means the
 * call succeeded. The boot time tests replace the system's values with fixture fields, so a clock
 * step or a reboot is a plain assignment.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/internal/boot_time.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

// The lock lets a test read the text while output is still being appended. The function from Sink
// keeps a bare pointer to this object, so the object must outlive its calls; the tests declare it
// before the child.
struct Collected {
  std::mutex mu;
  std::string text;
  OutputSink Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Does not end the test on failure: it records the failure and returns null, since a gtest ASSERT
// cannot be used in a function that returns a value. Callers check for null before using the
// child.
std::unique_ptr<Child> StartOrDie(LaunchOptions o) {
  auto c = Child::Start(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(ProcessIdentity, OwnProcessReadsTheSameEveryTime) {
  auto a = QueryProcessIdentity(::getpid());
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->pid, ::getpid());
  EXPECT_EQ(a->exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_NE(a->created_at, std::chrono::system_clock::time_point{});
  // The 2 s of slack allow a computed creation time that lies slightly ahead of the clock.
  EXPECT_LE(a->created_at, std::chrono::system_clock::now() + 2s);
  for (int i = 0; i < 3; ++i) {
    auto b = QueryProcessIdentity(::getpid());
    ASSERT_TRUE(b.ok());
    // Exact equality matters: a pid and a creation time identify a process only if the time does
    // not drift between reads.
    EXPECT_EQ(b->created_at, a->created_at);
  }
}

TEST(ProcessIdentity, EndedOrMissingProcessIsNotFound) {
  pid_t pid = ::fork();
  // _exit skips the destructors and exit handlers copied from the test program, which must run in
  // the parent alone.
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Ended but not yet reaped: a zombie.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie in place, so the next query meets an ended
  // process that still has its pid. The waitpid after it removes the zombie, and the same query
  // then meets no process.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(QueryProcessIdentity(pid).error(), kErrProcessNotFound);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(QueryProcessIdentity(pid).error(), kErrProcessNotFound);
  EXPECT_EQ(QueryProcessIdentity(0).error(), kErrProcessNotFound);
  EXPECT_EQ(QueryProcessIdentity(-1).error(), kErrProcessNotFound);
}

TEST(Child, WaitCanBeInterruptedAndResumed) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  std::stop_source stop;
  Error end;
  // Starts as true so that the false checked below can only have come from Wait.
  bool ended = true;
  std::thread waiter([&] { ended = child->Wait(stop.get_token(), &end); });
  // The stop may come before or during the wait; Wait has to return false either way.
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ended);
  ASSERT_FALSE(child->Kill());
  // A default stop_token can never be stopped, so this Wait returns only for the end of the
  // process. It also shows that the interrupted Wait left the child usable.
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "signal: killed");
  // Once Wait has collected the end, the pid may belong to another process, so Kill reports an
  // error here.
  EXPECT_EQ(child->Kill().message(), "process already finished");
}

TEST(Child, OutputLeftOpenByAGrandchildDoesNotHoldTheEnd) {
  LaunchOptions o;
  o.exe = "/bin/sh";
  // The background sleep inherits the shell's output and keeps it open for 1000 s after the shell
  // exits. A Wait that read to end of file would hang that long. The shell prints the sleeper's
  // pid so that the test can end it.
  o.args = {"-c", "sleep 1000 & echo $!"};
  o.output_grace = 50ms;
  Collected out;
  o.output = out.Sink();
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_FALSE(end);
  std::string text = out.get();
  // Guards the stoi below, which throws on empty text; it stops at the newline after the pid.
  ASSERT_FALSE(text.empty());
  ::kill(std::stoi(text), SIGKILL);
}

TEST(Child, WritingToAnEndedProcessFailsQuietly) {
  LaunchOptions o;
  o.exe = "/bin/true";
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  Error end;
  // The write must follow the end of the process: only then is the reading side gone and the write
  // sure to fail.
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  // Without care this raises SIGPIPE and ends the test program.
  EXPECT_EQ(child->WriteStdin(Context(), "stop\n").message(), "write stdin: broken pipe");
}

TEST(Child, StdinReachesTheProcess) {
  LaunchOptions o;
  o.exe = "/bin/sh";
  // read returns at the newline, so the shell goes on without its input being closed.
  o.args = {"-c", "read line; echo got $line; exit 7"};
  Collected out;
  o.output = out.Sink();
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  ASSERT_FALSE(child->WriteStdin(Context(), "hello\n"));
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  // A non-zero exit is told through end; Wait itself still returns true.
  EXPECT_EQ(end.message(), "exit status 7");
  // Read without polling: all output has to be delivered by the time Wait returns.
  EXPECT_EQ(out.get(), "got hello\n");
}

TEST(AttachedProcess, KillsAndSeesTheEnd) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  // The same process is now held twice, as a child and as an attached process, so the test can
  // compare what each one learns of its end.
  auto attached = AttachedProcess::Attach(child->Pid());
  ASSERT_TRUE(attached.ok()) << attached.error().message();

  std::stop_source stop;
  Error end;
  bool ended = true;
  std::thread waiter([&] { ended = (*attached)->Wait(stop.get_token(), &end); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ended);

  ASSERT_FALSE((*attached)->Kill());
  ASSERT_TRUE((*attached)->Wait(std::stop_token(), &end));
  EXPECT_FALSE(end) << "a process that is not ours has no readable status";
  EXPECT_FALSE((*attached)->Kill()) << "a kill after the end does nothing";
  // Waiting through the attached object must not use up the exit status: the real parent still
  // collects it here.
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "signal: killed");
}

// The signal mask of a /proc/<pid>/status line ("SigIgn:", "SigBlk:").
std::uint64_t StatusMask(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line. The rest is read as hexadecimal
    // after leading blanks: "SigIgn:" followed by 0000000000001000 gives 0x1000.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  // All ones when the process or the line is missing, so that a check for a clear bit fails
  // instead of passing by accident.
  return ~std::uint64_t{0};
}

// Signals count from 1 and bits from 0: SIGPIPE, 13 on Linux, is bit 12, or 0x1000.
std::uint64_t Bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// A console nobody reads any more makes the child's writes fail instead of
// killing it: it starts with SIGPIPE ignored, and with every other signal at
// its default even where the agent ignores it.
TEST(Child, StartsWithSigpipeIgnoredAndOtherSignalsAtDefault) {
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so without a reset at the start the child would
  // inherit this one.
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  auto child = StartOrDie(o);
  ::sigaction(SIGINT, &old_int, nullptr);
  // SIGINT is restored before this check because a failed ASSERT leaves the test at once.
  ASSERT_NE(child, nullptr);
  const std::uint64_t ignored = StatusMask(static_cast<pid_t>(child->Pid()), "SigIgn:");
  EXPECT_EQ(ignored & Bit(SIGPIPE), Bit(SIGPIPE));
  EXPECT_EQ(ignored & Bit(SIGINT), 0u);
  EXPECT_EQ(StatusMask(static_cast<pid_t>(child->Pid()), "SigBlk:"), 0u);
  EXPECT_EQ(::getsid(static_cast<pid_t>(child->Pid())), ::getsid(0)) << "shares the agent's session";
  ASSERT_FALSE(child->Kill());
}

TEST(Child, OwnSessionWhenAsked) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  o.new_session = true;
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  const auto pid = static_cast<pid_t>(child->Pid());
  EXPECT_EQ(::getsid(pid), pid);
  // setsid makes the caller leader of both a new session and a new process group, so both ids
  // equal the pid.
  EXPECT_EQ(::getpgid(pid), pid);
  ASSERT_FALSE(child->Kill());
}

// A process whose Child is gone (its supervisor dropped) is still reaped
// when it ends: no zombie stays behind.
TEST(Child, ReapedAfterItsObjectIsGone) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  Collected out;
  o.output = out.Sink();
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  const auto pid = static_cast<pid_t>(child->Pid());
  child.reset();
  // Success shows that dropping the Child left the process its pid; the signal then ends it with
  // no object left to wait for it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // An unreaped zombie keeps its /proc entry, so the entry vanishes only after something has
  // waited for the process.
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "left a zombie";
}

// A child that stopped reading its input cannot block the writer: the write
// gives up when its context ends.
TEST(Child, StdinWriteEndsWithItsContext) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&, c = cancel] {
    // Ends the write once the pipe is surely full.
    std::this_thread::sleep_for(100ms);
    c();
  });
  // sleep never reads its input, and 4 MiB is far more than a pipe holds (64 KiB by default on
  // Linux), so the write blocks until the cancel.
  Error e = child->WriteStdin(ctx, std::string(4 << 20, 'x'));
  canceller.join();
  EXPECT_EQ(e.message(), "write stdin: context canceled");
  auto [late, cancel_late] = Context().WithTimeout(20ms);
  // The pipe is still full from the first write, so this one can only end by its deadline, which
  // has a message of its own.
  EXPECT_EQ(child->WriteStdin(late, std::string(1 << 20, 'x')).message(),
            "write stdin: context deadline exceeded");
  cancel_late();
  ASSERT_FALSE(child->Kill());
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
}

// Boot time and creation times across a wall-clock step and another boot.
class BootTimeTest : public ::testing::Test {
 protected:
  // The functions read the fixture's fields when called, so changing a field also affects a
  // BootTime that already exists.
  internal::BootTimeSources Sources() {
    return {[this]() -> Result<std::string> { return boot_id_; },
            [this]() -> Result<std::int64_t> {
              ++btime_reads_;
              return btime_;
            }};
  }
  // The fixture does not create the data directory; the first test relies on the store being
  // written all the same.
  std::filesystem::path Store() const { return dir_ / "data" / internal::kBootTimeFile; }

  std::string boot_id_ = "7c1e5d8a-0000-4000-8000-000000000001";
  std::int64_t btime_ = 1'700'000'000;
  int btime_reads_ = 0;
  hv::testing::TempDir dir_{"hv-boottime"};
};

TEST_F(BootTimeTest, ReadOncePerBootAndKeptAcrossAgents) {
  internal::BootTime first(Sources(), Store());
  auto a = internal::QueryProcessIdentity(::getpid(), first);
  ASSERT_TRUE(a.ok()) << a.error().message();

  // The wall clock is stepped 5 s forward: /proc/stat's btime moves with it.
  btime_ += 5;
  auto b = internal::QueryProcessIdentity(::getpid(), first);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->created_at, a->created_at);
  // One read in total: the second query used the value held in memory, not the stepped one.
  EXPECT_EQ(btime_reads_, 1);

  // A restarted agent in the same boot reads the kept value.
  internal::BootTime second(Sources(), Store());
  auto c = internal::QueryProcessIdentity(::getpid(), second);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->created_at, a->created_at);
  EXPECT_EQ(btime_reads_, 1);
  std::ifstream kept(Store());
  std::stringstream text;
  text << kept.rdbuf();
  // The file holds the boot id and the seconds first read, 1700000000, although btime_ is now
  // 1700000005.
  EXPECT_EQ(text.str(), boot_id_ + " 1700000000\n");

  // Another boot: the kept value is not used, and is replaced.
  boot_id_ = "7c1e5d8a-0000-4000-8000-000000000002";
  internal::BootTime third(Sources(), Store());
  auto d = internal::QueryProcessIdentity(::getpid(), third);
  ASSERT_TRUE(d.ok());
  // The process and its start since boot are unchanged, so the times differ just by the boot
  // times: 1700000005 - 1700000000 = 5 s.
  EXPECT_EQ(d->created_at - a->created_at, std::chrono::seconds(5));
  EXPECT_EQ(btime_reads_, 2);
  auto again = third.Seconds();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1'700'000'005);
}

TEST_F(BootTimeTest, WithoutAStoreTheFirstReadOfTheProcessStands) {
  internal::BootTime boot(Sources());
  auto a = boot.Seconds();
  btime_ += 3;
  auto b = boot.Seconds();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Naming a store later lets an earlier agent's first read win.
  std::filesystem::create_directories(Store().parent_path());
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // store is named. Its boot id matches, which lets its value replace the 1700000000 already in
  // memory.
  std::ofstream(Store()) << boot_id_ << " 1699999990\n";
  boot.SetStore(Store());
  auto c = boot.Seconds();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 1'699'999'990);
  // A damaged store is read afresh and rewritten.
  std::ofstream(Store()) << "garbage";
  internal::BootTime other(Sources(), Store());
  auto d = other.Seconds();
  ASSERT_TRUE(d.ok());
  // btime_ was moved on by 3 above, so a fresh read gives 1700000003, neither the kept value nor
  // the first one.
  EXPECT_EQ(*d, btime_);
}

TEST(AttachedProcess, MissingProcess) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Reaping first frees the pid, so Attach meets no process at all rather than a zombie.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto attached = AttachedProcess::Attach(pid);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().message(), "reattach process " + std::to_string(pid) + ": no such process");
}

TEST(Child, ClearedEnvironmentIsExactlyTheGivenOne) {
  // The environment must come out the same with and without kill_with_agent.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound);
    ::setenv("HV_SECRET_FOR_TEST", "x", 1);
    Collected out;
    LaunchOptions o;
    o.exe = "/usr/bin/env";
    o.env = {"A=1", "B=two words"};
    o.clear_env = true;
    o.kill_with_agent = bound;
    o.output = out.Sink();
    auto c = StartOrDie(o);
    ASSERT_TRUE(c);
    Error end;
    ASSERT_TRUE(c->Wait(std::stop_token(), &end));
    EXPECT_TRUE(end.ok()) << end.message();
    // env prints everything it was given, so an exact match also rules out the variable set above
    // in the parent.
    EXPECT_EQ(out.get(), "A=1\nB=two words\n");
  }
}

// The death signal follows the thread that started the process: when that
// thread ends, so does the process.
TEST(Child, KillWithAgentEndsTheProcessWithItsStarter) {
  LaunchOptions o;
  o.exe = "/bin/sleep";
  o.args = {"1000"};
  o.kill_with_agent = true;
  std::unique_ptr<Child> c;
  std::thread starter([&] { c = StartOrDie(o); });
  // The join ends the starting thread, and that alone must end the process: nothing here calls
  // Kill. It also makes c safe to read from this thread.
  starter.join();
  ASSERT_TRUE(c);
  Error end;
  ASSERT_TRUE(c->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "signal: killed");
}

TEST(Child, KillWithAgentReportsAFailedExec) {
  LaunchOptions o;
  o.exe = "/nonexistent/hv-program";
  o.kill_with_agent = true;
  // Calls Start directly, since StartOrDie would count the expected failure as a test failure.
  auto c = Child::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "fork/exec /nonexistent/hv-program: no such file or directory");
  // A program that exists, so the error can only be about the directory.
  o.exe = "/bin/true";
  o.dir = "/nonexistent-dir";
  c = Child::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

// A held process exists (its pid and creation time can be recorded) but runs
// nothing until released; then it runs the program as any other child does,
// with the same creation time.
TEST(Child, HeldProcessRunsItsProgramOnlyWhenReleased) {
  Collected out;
  LaunchOptions o;
  o.exe = "/bin/sh";
  // exec replaces the shell with sleep under the same pid, so the test can watch the program
  // change while the identity stays.
  o.args = {"-c", "echo ran; exec sleep 1000"};
  o.hold = true;
  o.new_session = true;
  o.output = out.Sink();
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  const auto pid = static_cast<pid_t>(child->Pid());
  auto held = QueryProcessIdentity(pid);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(held->exe, std::filesystem::read_symlink("/proc/self/exe").string()) << "still the agent's image";
  EXPECT_EQ(out.get(), "");
  ASSERT_FALSE(child->Release());
  ASSERT_TRUE(testing::Eventually([&] { return out.get() == "ran\n"; }));
  // Polled because the shell prints before it calls exec, so for a moment the pid still runs the
  // shell.
  ASSERT_TRUE(testing::Eventually([&] {
    auto running = QueryProcessIdentity(pid);
    return running.ok() && running->exe == "/usr/bin/sleep";
  }));
  // The kernel keeps a process's start time across exec, so a time recorded while held still fits
  // the running program.
  EXPECT_EQ(QueryProcessIdentity(pid)->created_at, held->created_at);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(StatusMask(pid, "SigIgn:") & Bit(SIGPIPE), Bit(SIGPIPE)) << "a server keeps SIGPIPE ignored";
  EXPECT_FALSE(child->Release()) << "a second release does nothing";
  ASSERT_FALSE(child->Kill());
}

// Let go of before its release (the agent died, or gave up), a held process
// ends without running anything.
TEST(Child, HeldProcessNeverReleasedRunsNothing) {
  testing::TempDir tmp;
  LaunchOptions o;
  o.exe = "/bin/touch";
  o.args = {(tmp.Path() / "ran").string()};
  o.hold = true;
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  const auto pid = static_cast<pid_t>(child->Pid());
  child.reset();
  // Signal 0 only tests whether the pid exists, and it succeeds for a zombie too, so this waits
  // until the process has ended and been reaped. Only then is a missing file proof that touch
  // never ran.
  ASSERT_TRUE(testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "ran"));
}

TEST(Child, HeldProcessTellsAProgramThatCannotRunOnRelease) {
  struct Case {
    std::string exe;
    std::string dir;
    std::string want;
  };
  for (const Case& c :
       {Case{"/nonexistent/hv-program", "", "fork/exec /nonexistent/hv-program: no such file or directory"},
        Case{"/bin/true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"}}) {
    SCOPED_TRACE(c.want);
    LaunchOptions o;
    o.exe = c.exe;
    o.dir = c.dir;
    o.hold = true;
    auto child = StartOrDie(o);
    ASSERT_NE(child, nullptr);
    // With hold, Start succeeds even for a program that cannot run; the failure comes from
    // Release, in the words Start uses without hold.
    EXPECT_EQ(child->Release().message(), c.want);
    Error end;
    ASSERT_TRUE(child->Wait(std::stop_token(), &end));
    // The held process was already running, so it has an end of its own to collect: it exits with
    // 127, the shell's code for a command that was not found.
    EXPECT_EQ(end.message(), "exit status 127");
  }
}

}  // namespace
}  // namespace hv::platform
