#include <gtest/gtest.h>

#include "core/file.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// From the root of an absolute path (a drive's "C:\" on Windows, which is no
// directory to make), the missing directories are made one by one.
TEST(MakeDirs, MakesWhatIsMissingOfAnAbsolutePath) {
  testing::TempDir tmp("hv-dirs");
  const fs::path deep = fs::absolute(tmp / "a" / "b" / "c");
  ASSERT_TRUE(deep.has_root_path());
  EXPECT_FALSE(MakeDirs(deep)) << deep.string();
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(MakeDirs(deep)) << "an existing directory is no error";
  testing::PutFile(tmp / "file", "x");
  Error through_file = MakeDirs(tmp / "file" / "sub");
  EXPECT_EQ(through_file.message().rfind("mkdir ", 0), 0u) << through_file.message();
}

}  // namespace
}  // namespace hv
