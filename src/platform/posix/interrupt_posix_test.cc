#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "platform/interrupt.h"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Interrupt, FirstSignalCancelsLaterOnesAreHeldBack) {
  // In a child so that a failure cannot take the test runner down.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [ctx, stop] = NotifyInterrupt(Context());
    if (ctx.done()) ::_exit(10);
    ::kill(::getpid(), SIGTERM);
    if (!ctx.SleepFor(5s).Is(kErrCanceled)) ::_exit(11);
    ::kill(::getpid(), SIGINT);  // swallowed: the process goes on
    Context().SleepFor(50ms).ok();
    stop();
    ::kill(::getpid(), SIGINT);  // default again: the process ends here
    Context().SleepFor(2s).ok();
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace hv::platform
