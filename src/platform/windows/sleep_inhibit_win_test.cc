// SetThreadExecutionState: a hold asks for ES_SYSTEM_REQUIRED continuously,
// its release gives it back. The state is read back through the previous
// state each call returns.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/sleep_inhibit.h"

namespace hv::platform {
namespace {

// This thread's execution state, left as it was.
EXECUTION_STATE CurrentState() {
  const EXECUTION_STATE now = ::SetThreadExecutionState(ES_CONTINUOUS);
  ::SetThreadExecutionState(now | ES_CONTINUOUS);
  return now;
}

TEST(SleepInhibitWin, HoldAndReleaseSetTheThreadsExecutionState) {
  auto inhibitor = NewSleepInhibitor();
  ASSERT_NE(inhibitor, nullptr);
  ASSERT_FALSE(inhibitor->Hold());
  EXPECT_EQ(CurrentState() & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  EXPECT_FALSE(inhibitor->Hold()) << "a second hold changes nothing";
  ASSERT_FALSE(inhibitor->release());
  EXPECT_EQ(CurrentState() & ES_SYSTEM_REQUIRED, 0u);
  EXPECT_FALSE(inhibitor->release()) << "a release without a hold";

  // Destroying a holding inhibitor gives the hold back.
  ASSERT_FALSE(inhibitor->Hold());
  inhibitor.reset();
  EXPECT_EQ(CurrentState() & ES_SYSTEM_REQUIRED, 0u);
}

}  // namespace
}  // namespace hv::platform
