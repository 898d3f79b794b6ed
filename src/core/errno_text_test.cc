/*
 * Checks the lowered wording for three errno values, comparing it with the text the system's own C
 * library gives.
 */
#include "core/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace hv {
namespace {

TEST(ErrnoText, LowersOnlyTheCapitalOfAWord) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace hv
