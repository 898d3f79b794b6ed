/*
 * Starts real child processes through ExecLauncher and checks what a caller can see of them:
 * console lines, environment, working directory, end error, identity, and the effect of kills and
 * cancellation. The usual order is to fill in a Spec, launch it, wait on Done() and only then read
 * the console or the final Err(). Dropping a process handle leaves the process running, so a test
 * either gives the program a reason to exit or kills it. Expectations that rest on sessions, exec
 * or the system's error texts are split by platform.
 */
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>

#include "supervisor/supervisor.h"
#include "support/scoped_env.h"
#include "support/supervisor_testkit.h"
#include "support/temp_dir.h"

namespace hv::supervisor {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

// GoogleTest builds a new fixture for each test, so console_ holds the lines of one test only.
// Tests that launch several processes and compare their output use a console per launch instead.
class ExecLauncherTest : public ::testing::Test {
 protected:
  // Launches the fake server with `args` and waits for it to end.
  std::shared_ptr<Process> RunToEnd(std::vector<std::string> args, std::vector<std::string> env = {},
                                    std::string dir = "") {
    Spec spec = FakeSpec("x", std::move(args));
    spec.env = std::move(env);
    spec.dir = std::move(dir);
    spec.console_writer = console_.Writer();
    auto p = launcher_.Launch(Context(), spec);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // EXPECT_TRUE doesn't leave the helper, so a failed launch has to return here before the
    // result is dereferenced. Callers assert that the pointer isn't null.
    if (!p.ok()) return nullptr;
    (*p)->Done().Wait();
    return *p;
  }

  ExecLauncher launcher_;
  Console console_;
};

// Alternating between the two outputs is what tests the order: with a stream for each, both could
// be in order and still be merged as one, three, two, four.
TEST_F(ExecLauncherTest, OutputAndErrorsArriveAsOneStreamInOrder) {
  auto p = RunToEnd(
      {"--say", "one", "--say-err", "two", "--say", "three", "--say-err", "four", "--exit-after-ms", "0"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

// Entries in Spec::env are laid over the parent's environment and don't replace it as a whole: the
// second row still sees the inherited variable, and of HV_TEST_ADDED=1 and =2 the child gets 2.
TEST_F(ExecLauncherTest, Environment) {
  testing::ScopedEnv inherited("HV_TEST_INHERITED", "yes");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty inherits", {}, {"env HV_TEST_INHERITED=yes", "env HV_TEST_ADDED unset"}},
      {"entries are added, a later one wins",
       {"HV_TEST_ADDED=1", "HV_TEST_ADDED=2"},
       {"env HV_TEST_INHERITED=yes", "env HV_TEST_ADDED=2"}},
      {"an entry replaces an inherited value",
       {"HV_TEST_INHERITED=no"},
       {"env HV_TEST_INHERITED=no", "env HV_TEST_ADDED unset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // console_ would collect the lines of all rows, so each row has its own.
    Console console;
    Spec spec = FakeSpec(
        "x", {"--print-env", "HV_TEST_INHERITED", "--print-env", "HV_TEST_ADDED", "--exit-after-ms", "0"});
    spec.env = c.env;
    spec.console_writer = console.Writer();
    auto p = launcher_.Launch(Context(), spec);
    ASSERT_TRUE(p.ok());
    (*p)->Done().Wait();
    EXPECT_EQ(console.Lines(), c.want);
  }
}

TEST_F(ExecLauncherTest, WorkingDirectory) {
  // The child reports its directory with symbolic links resolved, so the expected path is resolved
  // too; otherwise a temporary directory reached through a link would not compare equal.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto p = RunToEnd({"--print-cwd", "--exit-after-ms", "0"}, {}, dir.string());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"cwd " + dir.string()}));
}

// Covers the ways to end: a clean exit has an empty error, other exit codes read "exit status N",
// and a kill gives the platform's own text. The third row exits on a command, which also shows
// that standard input reaches the program.
TEST_F(ExecLauncherTest, EndErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* command;  // written to the process, or null
    bool kill;
    const char* want;
  };
  const Case cases[] = {
      {{"--exit-after-ms", "0"}, nullptr, false, ""},
      {{"--exit-after-ms", "0", "--exit-code", "3"}, nullptr, false, "exit status 3"},
      {{}, "exit 255", false, "exit status 255"},
      {{}, nullptr, true, kKilledEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = launcher_.Launch(Context(), FakeSpec("x", c.args));
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE((*p)->Err()) << "no end error before the end";
    if (c.command != nullptr) {
      // WriteStdin adds the line feed itself, so the commands in the table have none.
      ASSERT_FALSE((*p)->WriteStdin(Context(), c.command));
    }
    if (c.kill) {
      ASSERT_FALSE((*p)->Kill());
    }
    (*p)->Done().Wait();
    // The end error is stored before Done() fires, so after the wait it is final.
    EXPECT_EQ((*p)->Err().message(), c.want);
  }
}

TEST_F(ExecLauncherTest, IdentityIsReadAtLaunch) {
  auto p = launcher_.Launch(Context(), FakeSpec("x", {}));
  ASSERT_TRUE(p.ok());
  // Identity is an interface of its own beside Process, so it is reached by a cast across the two,
  // which gives null for a process without it.
  auto* ident = dynamic_cast<ProcessIdentity*>(p->get());
  ASSERT_NE(ident, nullptr);
  auto id = ident->OSIdentity();
  ASSERT_TRUE(id.has_value());
  EXPECT_GT(id->pid, 0);
  EXPECT_EQ(id->exe, std::filesystem::canonical(FakeServerPath()).string());
  auto again = platform::QueryProcessIdentity(id->pid);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(SameCreationTime(id->created_at, again->created_at));
  // The wide bound is meant to catch a wrong epoch or unit in the conversion of the system's
  // creation time, not a small drift.
  auto age = std::chrono::system_clock::now() - id->created_at;
  EXPECT_LT(std::chrono::abs(age), 1h) << "creation time is not a plausible wall-clock time";
  ASSERT_FALSE((*p)->Kill());
  (*p)->Done().Wait();
}

#if !defined(_WIN32)
// exec and /bin/sh are POSIX's.
TEST_F(ExecLauncherTest, IdentityFollowsAProgramThatReplacedItself) {
  // A start script that execs the server: same pid and creation time, other
  // image. The identity a later agent adopts by must name the server.
  Spec spec = FakeSpec("x", {"-c", "exec \"$0\" --say ready", FakeServerPath()});
  // With sh -c, the first argument after the script becomes $0, so the script replaces the shell
  // with the fake server inside the same process.
  spec.exe = "/bin/sh";
  spec.console_writer = console_.Writer();
  auto p = launcher_.Launch(Context(), spec);
  ASSERT_TRUE(p.ok());
  // The line comes from the fake server, so once it has arrived the exec is done. Asked earlier,
  // OSIdentity could still find the shell's image.
  ASSERT_TRUE(console_.WaitLine("ready"));
  auto* ident = dynamic_cast<ProcessIdentity*>(p->get());
  ASSERT_NE(ident, nullptr);
  auto id = ident->OSIdentity();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->exe, std::filesystem::canonical(FakeServerPath()).string());
  auto now = platform::QueryProcessIdentity(id->pid);
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(SameCreationTime(id->created_at, now->created_at));

  // After the end the last identity seen stands.
  ASSERT_FALSE((*p)->Kill());
  (*p)->Done().Wait();
  // Once Done() has fired the pid is no longer queried, and the answer is the image stored by the
  // call above. Without that call it would be the one read at launch.
  auto after = ident->OSIdentity();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->pid, id->pid);
  EXPECT_EQ(after->exe, id->exe);
}
#endif

// The first kill sets a flag, and later ones return success without reaching the child again. The
// wait before the late write matters, because a process that hasn't ended yet could still accept
// the line.
TEST_F(ExecLauncherTest, KillActsOnceAndStdinFailsAfterTheEnd) {
  auto p = launcher_.Launch(Context(), FakeSpec("x", {}));
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE((*p)->WriteStdin(Context(), "say hello"));
  ASSERT_FALSE((*p)->Kill());
  EXPECT_FALSE((*p)->Kill()) << "later kills answer success";
  (*p)->Done().Wait();
  Error err = (*p)->WriteStdin(Context(), "say late");
#if defined(_WIN32)
  EXPECT_EQ(err.message().rfind("write stdin: ", 0), 0u) << err.message();
#else
  EXPECT_EQ(err.message(), "write stdin: broken pipe");
#endif
}

// Exactly three lines must arrive: what exceeds kMaxConsoleLine is dropped and doesn't come back
// as a further line, and text without a line feed is delivered when the output ends.
TEST_F(ExecLauncherTest, LongLinesAreCutAndTheLastPartialLineIsKept) {
  // The fake server prints its --say lines, then the long line.
  auto p = RunToEnd(
      {"--say", "before", "--long-line", "200000", "--tail", "no line feed", "--exit-after-ms", "0"});
  ASSERT_NE(p, nullptr);
  auto lines = console_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1].size(), platform::kMaxConsoleLine);
  // Compared inside EXPECT_TRUE so that a failure doesn't print both long strings.
  EXPECT_TRUE(lines[1] == std::string(platform::kMaxConsoleLine, 'x'));
  EXPECT_EQ(lines[2], "no line feed");
}

// A thousand lines with nobody reading must neither block the program nor make its writes fail, so
// it still ends without an error.
TEST_F(ExecLauncherTest, NoConsoleWriterDiscardsOutput) {
  auto p = launcher_.Launch(Context(), FakeSpec("x", {"--lines", "1000", "--exit-after-ms", "0"}));
  ASSERT_TRUE(p.ok());
  (*p)->Done().Wait();
  EXPECT_FALSE((*p)->Err());
}

// The context stays tied to the process after Launch has returned: cancelling it kills the child.
// A launch with a context that is already cancelled is refused before any process is started.
TEST_F(ExecLauncherTest, CancelledTokenKills) {
  auto [ctx, cancel] = Context().WithCancel();
  auto p = launcher_.Launch(ctx, FakeSpec("x", {}));
  ASSERT_TRUE(p.ok());
  cancel();
  (*p)->Done().Wait();
  EXPECT_EQ((*p)->Err().message(), kKilledEnd);

  auto late = launcher_.Launch(ctx, FakeSpec("x", {}));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(kErrCanceled));
}

#if defined(_WIN32)
// CreateProcessW's failures, in the system's words after the step.
TEST_F(ExecLauncherTest, LaunchErrors) {
  const std::string missing = (std::filesystem::temp_directory_path() / "no-such-dir" / "java.exe").string();
  struct Case {
    std::string exe;
    std::string dir;
    std::string want_start;
  };
  const Case cases[] = {
      {missing, "", "fork/exec " + missing + ": "},
      {"hv-no-such-program", "", "exec: \"hv-no-such-program\": executable file not found in %PATH%"},
      {FakeServerPath(), "C:\\no-such-dir", "fork/exec " + FakeServerPath() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_start);
    Spec spec = FakeSpec("x", {});
    spec.exe = c.exe;
    spec.dir = c.dir;
    auto p = launcher_.Launch(Context(), spec);
    ASSERT_FALSE(p.ok());
    // rfind with position 0 tests for a prefix; what follows is the system's own message and isn't
    // compared.
    EXPECT_EQ(p.error().message().rfind(c.want_start, 0), 0u) << p.error().message();
  }
}
#else
// The message names the step that failed: the search in PATH for a bare name, the change of
// directory, or the start of the program itself.
TEST_F(ExecLauncherTest, LaunchErrors) {
  testing::TempDir tmp("hv-exec");
  const std::filesystem::path not_executable = tmp / "data";
  testing::PutFile(not_executable, "data\n");
  // Without execute bits the file is found but can't be run, which must read differently from a
  // missing file.
  std::filesystem::permissions(not_executable, std::filesystem::perms(0644));
  struct Case {
    std::string exe;
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"/nonexistent/java", "", "fork/exec /nonexistent/java: no such file or directory"},
      {"hv-no-such-program", "", "exec: \"hv-no-such-program\": executable file not found in $PATH"},
      {FakeServerPath(), "/nonexistent/dir", "chdir /nonexistent/dir: no such file or directory"},
      {not_executable.string(), "", "fork/exec " + not_executable.string() + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Spec spec = FakeSpec("x", {});
    spec.exe = c.exe;
    spec.dir = c.dir;
    auto p = launcher_.Launch(Context(), spec);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
  }
}

#endif

#if !defined(_WIN32)
// Sessions are POSIX's; Windows sets no creation flags.
// The desktop service's servers run in a session of their own; by default
// (the boot command) a server shares the agent's.
TEST_F(ExecLauncherTest, OwnSessionOnlyWhenAsked) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own);
    ExecLauncher launcher(ExecLauncher::Options{.new_session = own});
    auto p = launcher.Launch(Context(), FakeSpec("x", {}));
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto id = dynamic_cast<ProcessIdentity&>(**p).OSIdentity();
    ASSERT_TRUE(id.has_value());
    const auto pid = static_cast<pid_t>(id->pid);
    // A process that starts a session leads it, and the session's id is then its own pid.
    // Otherwise the child stays in the session of this test process, which getsid(0) returns.
    EXPECT_EQ(::getsid(pid), own ? pid : ::getsid(0));
    ASSERT_FALSE((*p)->Kill());
    (*p)->Done().Wait();
  }
}

#endif

// A name without a separator is looked up in PATH, so each platform uses its own shell, a program
// that can be expected there.
TEST_F(ExecLauncherTest, BareProgramNameIsFoundInPath) {
#if defined(_WIN32)
  // Wine's own cmd.exe is on its PATH.
  Spec spec = FakeSpec("x", {"/c", "echo from cmd"});
  spec.exe = "cmd";
  spec.console_writer = console_.Writer();
  auto p = launcher_.Launch(Context(), spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  (*p)->Done().Wait();
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"from cmd"}));
#else
  Spec spec = FakeSpec("x", {"-c", "echo from sh"});
  spec.exe = "sh";
  spec.console_writer = console_.Writer();
  auto p = launcher_.Launch(Context(), spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  (*p)->Done().Wait();
  EXPECT_EQ(console_.Lines(), (std::vector<std::string>{"from sh"}));
#endif
}

}  // namespace
}  // namespace hv::supervisor
