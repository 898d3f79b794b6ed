#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/interrupt.h"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Interrupt, FirstSignalCancelsLaterOnesAreHeldBack) {
  // In a child so that a failure cannot take the test runner down. The child
  // writes a mark to the pipe once the second interrupt has been held back:
  // an interrupt that ended the process there would leave the pipe empty and
  // the same exit by SIGINT as the third one.
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(marks[0]);
    auto [ctx, stop] = NotifyInterrupt(Context());
    if (ctx.done()) ::_exit(10);
    ::kill(::getpid(), SIGTERM);
    if (!ctx.SleepFor(5s).Is(kErrCanceled)) ::_exit(11);
    ::kill(::getpid(), SIGINT);  // swallowed: the process goes on
    Context().SleepFor(50ms).ok();
    if (::write(marks[1], "held", 4) != 4) ::_exit(13);
    stop();
    ::kill(::getpid(), SIGINT);  // default again: the process ends here
    Context().SleepFor(2s).ok();
    ::_exit(12);
  }
  ::close(marks[1]);
  std::string seen;
  char buf[16];
  for (ssize_t n; (n = ::read(marks[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(marks[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(seen, "held") << "the second interrupt was not held back";
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace hv::platform
