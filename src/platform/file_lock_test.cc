/*
 * Checks that a second Acquire in the same process is refused while the first lock object lives,
 * and that destroying that object frees the path.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hv::platform {
namespace {

TEST(FileLock, OneHolderAtATimeAndACancelledWaitGivesUp) {
  testing::TempDir tmp("hv-lock");
  const auto path = tmp / "dir.lock";
  auto held = FileLock::Acquire(Context(), path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));

  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  auto refused = FileLock::Acquire(cancelled, path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("wait for lock " + path.string() + ": ", 0), 0u)
      << refused.error().message();
  EXPECT_TRUE(refused.error().Is(kErrCanceled));

  // Let go, it is free again.
  { FileLock release = std::move(held).value(); }
  // The context is still cancelled here, so success requires Acquire to try the lock once before
  // it gives up on the context.
  auto again = FileLock::Acquire(cancelled, path);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

}  // namespace
}  // namespace hv::platform
