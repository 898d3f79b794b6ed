/*
 * Tests the record's text form in memory and the POSIX signal handlers in real child processes.
 * For each fatal signal the test forks; the child installs the handlers and kills itself, while
 * the parent waits, checks which signal ended it and parses the file it left in the temporary
 * directory. The child tells of its own failures through exit codes.
 */
#include "sentry/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "core/file.h"
#include "support/temp_dir.h"

namespace hv::sentry {
namespace {

namespace fs = std::filesystem;

TEST(PendingCrash, RoundTrip) {
  // The value holds a line feed, a backslash and a carriage return, the three characters the
  // format escapes.
  PendingCrash c{"hv-agent@1.0.0",        "production", "terminate", "std::runtime_error",
                 "line one\nline\\two\r", 1781600431};
  auto back = ParsePendingCrash(FormatPendingCrash(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->release, c.release);
  EXPECT_EQ(back->environment, c.environment);
  EXPECT_EQ(back->mechanism, c.mechanism);
  EXPECT_EQ(back->type, c.type);
  EXPECT_EQ(back->value, c.value);
  EXPECT_EQ(back->time, c.time);
}

TEST(PendingCrash, RejectsFilesWithoutACrashType) {
  // Covers empty input, good lines without a type, a line without '=' and a type that is present
  // but empty.
  for (std::string text : {"", "release=hv-agent@1\nenvironment=production\n", "garbage", "type=\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePendingCrash(text).has_value());
  }
}

// The handler stamps the record from CLOCK_REALTIME. std::time may read the
// kernel's coarse clock, which can still show the previous second, so the
// bounds come from the same clock as the stamp.
int64_t RealtimeSeconds() {
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

class CrashHandlers : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"hv-crash"};
  const fs::path dir_ = tmp_.Path();
};

// Each fatal signal, in a child process, leaves a complete record and still
// ends the child by that signal.
TEST_F(CrashHandlers, FatalSignalIsRecordedAndStillKills) {
  struct Case {
    int sig;
    const char* type;
    const char* value;
  } cases[] = {
      {SIGSEGV, "SIGSEGV", "Segmentation fault"},
      {SIGABRT, "SIGABRT", "Aborted"},
      {SIGBUS, "SIGBUS", "Bus error"},
      {SIGFPE, "SIGFPE", "Floating-point exception"},
      {SIGILL, "SIGILL", "Illegal instruction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path pending = dir_ / kPendingCrashFile;
    // Read before the fork, so that it is a lower bound for the child's time stamp.
    const int64_t before = RealtimeSeconds();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child dies on purpose, so its core file size is limited to zero.
      struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // The formatter leaves out empty fields and a zero time, so this header is just the release
      // and environment lines; the handler adds the rest.
      PendingCrash header{"hv-agent@9.9.9", "development", "", "", "", 0};
      // Exit codes 90 (not armed) and 91 (survived the signal) are normal exits, so the parent's
      // WIFSIGNALED check fails and prints the status.
      if (!InstallCrashHandlers(pending, FormatPendingCrash(header))) ::_exit(90);
      if (c.sig == SIGABRT) std::abort();
      ::raise(c.sig);
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);

    auto text = ReadFile(pending);
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto crash = ParsePendingCrash(*text);
    ASSERT_TRUE(crash.has_value()) << *text;
    EXPECT_EQ(crash->release, "hv-agent@9.9.9");
    EXPECT_EQ(crash->environment, "development");
    EXPECT_EQ(crash->mechanism, "signalhandler");
    EXPECT_EQ(crash->type, c.type);
    EXPECT_EQ(crash->value, c.value);
    EXPECT_GE(crash->time, before);
    EXPECT_LE(crash->time, RealtimeSeconds());
    EXPECT_FALSE(fs::exists(pending.string() + ".tmp"));
    // All cases share one path; without this a later case could read the record of an earlier one.
    fs::remove(pending);
  }
}

TEST_F(CrashHandlers, PathTooLongIsRefused) {
  // 5000 characters exceed the 4096-byte path buffer, so the call returns before it changes any
  // handler.
  EXPECT_FALSE(InstallCrashHandlers(dir_ / std::string(5000, 'x'), ""));
}

}  // namespace
}  // namespace hv::sentry
