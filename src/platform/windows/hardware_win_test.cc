// GlobalMemoryStatusEx, the affinity mask, GetDiskFreeSpaceExW and the
// path's drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/hardware.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

TEST(HardwareWin, MemoryProcessorsAndDisk) {
  auto memory = TotalPhysicalMemory();
  ASSERT_TRUE(memory.ok()) << memory.error().message();
  EXPECT_GT(*memory, 64ull << 20);
  EXPECT_GE(LogicalProcessors(), 1);
  const std::string model = CpuModel();
  ASSERT_FALSE(model.empty()) << "no ProcessorNameString";
  EXPECT_NE(model.front(), ' ') << model;  // the registry's padding is trimmed
  EXPECT_NE(model.back(), ' ') << model;

  const fs::path tmp = fs::temp_directory_path();
  auto free = FreeDiskBytes(tmp.string());
  ASSERT_TRUE(free.ok()) << free.error().message();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeDiskBytes((tmp / "no-such-dir" / "x").string()).ok());
}

TEST(HardwareWin, VolumeIsThePathsDrive) {
  struct Case {
    std::string path, volume;
  } cases[] = {
      {"D:\\games\\world", "D:"},
      {"c:\\ProgramData", "c:"},
      {"\\relative\\to\\the\\drive", "C:"},
      {"servers\\a", "C:"},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeName(c.path), c.volume) << c.path;
  const fs::path tmp = fs::temp_directory_path();
  EXPECT_EQ(VolumeName(tmp.string()), tmp.root_name().string());
}

}  // namespace
}  // namespace hv::platform
