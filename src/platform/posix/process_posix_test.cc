#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::mutex mu;
  std::string text;
  OutputSink sink() {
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
  EXPECT_LE(a->created_at, std::chrono::system_clock::now() + 2s);
  for (int i = 0; i < 3; ++i) {
    auto b = QueryProcessIdentity(::getpid());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->created_at, a->created_at);
  }
}

TEST(ProcessIdentity, EndedOrMissingProcessIsNotFound) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Ended but not yet reaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(QueryProcessIdentity(pid).error(), ErrProcessNotFound);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(QueryProcessIdentity(pid).error(), ErrProcessNotFound);
  EXPECT_EQ(QueryProcessIdentity(0).error(), ErrProcessNotFound);
  EXPECT_EQ(QueryProcessIdentity(-1).error(), ErrProcessNotFound);
}

TEST(Child, WaitCanBeInterruptedAndResumed) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  std::stop_source stop;
  Error end;
  bool ended = true;
  std::thread waiter([&] { ended = child->Wait(stop.get_token(), &end); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ended);
  ASSERT_FALSE(child->Kill());
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "signal: killed");
  EXPECT_EQ(child->Kill().message(), "process already finished");
}

TEST(Child, OutputLeftOpenByAGrandchildDoesNotHoldTheEnd) {
  LaunchOptions o;
  o.exe = "/bin/sh";
  o.args = {"-c", "sleep 1000 & echo $!"};
  o.output_grace = 50ms;
  Collected out;
  o.output = out.sink();
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_FALSE(end);
  std::string text = out.get();
  ASSERT_FALSE(text.empty());
  ::kill(std::stoi(text), SIGKILL);
}

TEST(Child, WritingToAnEndedProcessFailsQuietly) {
  LaunchOptions o;
  o.exe = "/bin/true";
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  // Without care this raises SIGPIPE and ends the test program.
  EXPECT_EQ(child->WriteStdin("stop\n").message(), "write stdin: broken pipe");
}

TEST(Child, StdinReachesTheProcess) {
  LaunchOptions o;
  o.exe = "/bin/sh";
  o.args = {"-c", "read line; echo got $line; exit 7"};
  Collected out;
  o.output = out.sink();
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  ASSERT_FALSE(child->WriteStdin("hello\n"));
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "exit status 7");
  EXPECT_EQ(out.get(), "got hello\n");
}

TEST(AttachedProcess, KillsAndSeesTheEnd) {
  LaunchOptions o;
  o.exe = "sleep";
  o.args = {"1000"};
  auto child = StartOrDie(o);
  ASSERT_NE(child, nullptr);
  auto attached = AttachedProcess::Attach(child->pid());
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
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "signal: killed");
}

TEST(AttachedProcess, MissingProcess) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto attached = AttachedProcess::Attach(pid);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().message(), "reattach process " + std::to_string(pid) + ": no such process");
}

TEST(Child, ClearedEnvironmentIsExactlyTheGivenOne) {
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound);
    ::setenv("HV_SECRET_FOR_TEST", "x", 1);
    Collected out;
    LaunchOptions o;
    o.exe = "/usr/bin/env";
    o.env = {"A=1", "B=two words"};
    o.clear_env = true;
    o.kill_with_agent = bound;
    o.output = out.sink();
    auto c = StartOrDie(o);
    ASSERT_TRUE(c);
    Error end;
    ASSERT_TRUE(c->Wait(std::stop_token(), &end));
    EXPECT_TRUE(end.ok()) << end.message();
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
  auto c = Child::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "fork/exec /nonexistent/hv-program: no such file or directory");
  o.exe = "/bin/true";
  o.dir = "/nonexistent-dir";
  c = Child::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

}  // namespace
}  // namespace hv::platform
