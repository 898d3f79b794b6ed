/*
 * Checks the rounding, the text, the JSON and the path search with fixed inputs, then runs the
 * real probe on a directory that does not exist yet. The probe's expected figures come from the
 * platform calls themselves, so they do not depend on the size of the machine.
 */
#include "ui/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/hardware.h"
#include "support/temp_dir.h"

namespace hv::ui {
namespace {

TEST(Hardware, HalfGiBRounding) {
  struct Case {
    uint64_t bytes;
    double want;
  };
  const uint64_t gib = uint64_t{1} << 30;
  // For gib / 4, 0.25 doubled plus 0.5 is exactly 1, so the result is 0.5; gib / 5 reaches only
  // 0.9 and truncates to 0.
  const Case cases[] = {
      {34359738368ULL, 32},
      {static_cast<uint64_t>(16.3 * static_cast<double>(gib)), 16.5},
      {static_cast<uint64_t>(16.2 * static_cast<double>(gib)), 16},
      {static_cast<uint64_t>(16.75 * static_cast<double>(gib)),
       17},  // exactly halfway between halves goes up
      {gib / 4, 0.5},
      {gib / 5, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(HalfGiB(c.bytes), c.want);
  }
}

TEST(Hardware, TrimFloat) {
  EXPECT_EQ(TrimFloat(32), "32");
  EXPECT_EQ(TrimFloat(16.5), "16.5");
  EXPECT_EQ(TrimFloat(0), "0");
  EXPECT_EQ(TrimFloat(1024.5), "1024.5");
}

TEST(Hardware, SummaryAndJson) {
  const uint64_t gib = uint64_t{1} << 30;
  // 120 * gib + gib / 2 is 120.5 GiB, so a whole and a fractional figure both pass through the
  // text and the JSON; the whole one must appear as 32, not 32.0.
  HardwareInfo info = MakeHardwareInfo(34359738368ULL, 8, 120 * gib + gib / 2, "/home");
  EXPECT_EQ(info.ram_gb, 32);
  EXPECT_EQ(info.cores, 8);
  EXPECT_EQ(info.free_disk_gb, 120.5);
  EXPECT_EQ(info.summary, "Your PC: 32 GB RAM \u00b7 8 cores \u00b7 120.5 GB free on /home");
  EXPECT_EQ(ToJson(info).dump(), R"({"ramGb":32,"cores":8,"freeDiskGb":120.5,"summary":"Your PC: 32 GB RAM )"
                                 "\u00b7 8 cores \u00b7 120.5 GB free on /home\"}");
  HardwareInfo d = MakeHardwareInfo(static_cast<uint64_t>(16.3 * static_cast<double>(gib)), 4, 0, "D:");
  EXPECT_EQ(d.summary, "Your PC: 16.5 GB RAM \u00b7 4 cores \u00b7 0 GB free on D:");
}

TEST(Hardware, NearestExistingParent) {
  testing::TempDir tmp;
  const std::string root = tmp.Path().string();
  EXPECT_EQ(NearestExisting(root), root);
  EXPECT_EQ(NearestExisting(root + "/servers/one/two"), root);
  // The walk stops at the root, which is its own parent.
  EXPECT_EQ(NearestExisting("/no-such-top-dir-here/x"), "/");
  EXPECT_EQ(NearestExisting(""), "");
}

TEST(Hardware, ProbeAMissingServersDirectory) {
  testing::TempDir tmp;
  // Two levels are missing, so the probe has to climb twice to reach a directory it can measure.
  auto info = ProbeHardware((tmp.Path() / "servers" / "not-yet").string());
  ASSERT_TRUE(info.ok()) << info.error().message();
  auto memory = platform::TotalPhysicalMemory();
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(info->ram_gb, HalfGiB(*memory));
  EXPECT_EQ(info->cores, platform::LogicalProcessors());
  EXPECT_GT(info->free_disk_gb, 0);  // measured on the temporary directory's volume
  const std::string volume = platform::VolumeName(tmp.Path().string());
  EXPECT_THAT(info->summary, ::testing::StartsWith("Your PC: "));
  EXPECT_THAT(info->summary, ::testing::EndsWith(" GB free on " + volume));
}

}  // namespace
}  // namespace hv::ui
