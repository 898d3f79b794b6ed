#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/hardware.h"
#include "support/temp_dir.h"

namespace hv::platform {
namespace {

// Lines as the kernel writes them: id parent major:minor root mount-point
// options optional-fields - fstype source super-options.
constexpr const char* kMountinfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 22 8:3 / /home rw,relatime shared:2 - ext4 /dev/sda3 rw\n"
    "31 30 8:4 / /home/ann/My\\040Games rw,relatime shared:3 - ext4 /dev/sda4 rw\n"
    "32 22 8:5 / /homework rw,relatime shared:4 - ext4 /dev/sda5 rw\n"
    "33 22 8:6 / /srv/tab\\011name rw - ext4 /dev/sda6 rw\n"
    "34 22 8:7 / /srv/back\\134slash rw - ext4 /dev/sda7 rw\n";

TEST(MountPointFor, LongestHoldingMountWins) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/var/lib/halvorn", "/"},
      {"/home", "/home"},
      {"/home/ann/servers", "/home"},
      {"/home/ann/My Games", "/home/ann/My Games"},
      {"/home/ann/My Games/servers/one", "/home/ann/My Games"},
      {"/home/ann/My", "/home"},  // a prefix of a mount's text is not inside it
      {"/home/ann/My Gamesx", "/home"},
      {"/homework/x", "/homework"},  // "/home" is a prefix of the text, not a parent
      {"/proc/self", "/proc"},
      {"/srv/tab\tname/a", "/srv/tab\tname"},
      {"/srv/back\\slash", "/srv/back\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::MountPointFor(kMountinfo, c.path), c.want);
  }
}

TEST(MountPointFor, MountOverMountAndOddText) {
  // The same point mounted twice: the later line is the one on top.
  const std::string stacked =
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "40 22 0:50 / /data rw - tmpfs tmpfs rw\n"
      "41 40 8:9 / /data rw - ext4 /dev/sdb1 rw\n";
  EXPECT_EQ(internal::MountPointFor(stacked, "/data/servers"), "/data");
  // No trailing line feed, short and blank lines are skipped.
  EXPECT_EQ(internal::MountPointFor("bad line\n\n22 1 8:2 / / rw - ext4 /dev/sda2 rw", "/x"), "/");
  // Nothing holds a relative path, and nothing holds anything in empty text.
  EXPECT_EQ(internal::MountPointFor(kMountinfo, "relative/path"), "");
  EXPECT_EQ(internal::MountPointFor("", "/x"), "");
}

TEST(MountPointFor, Unescape) {
  EXPECT_EQ(internal::UnescapeMountField("/a\\040b"), "/a b");
  EXPECT_EQ(internal::UnescapeMountField("/a\\012b\\134"), "/a\nb\\");
  EXPECT_EQ(internal::UnescapeMountField("/a\\04"), "/a\\04");    // cut short: kept as written
  EXPECT_EQ(internal::UnescapeMountField("/a\\09x"), "/a\\09x");  // not octal
  EXPECT_EQ(internal::UnescapeMountField("\\"), "\\");
}

TEST(CpuModelFrom, CpuinfoText) {
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz  \nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: other\n";
  EXPECT_EQ(internal::CpuModelFrom(x86), "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz");
  EXPECT_EQ(internal::CpuModelFrom("processor\t: 0\nBogoMIPS\t: 50.00\nHardware\t: BCM2835\n"), "BCM2835");
  EXPECT_EQ(internal::CpuModelFrom("model name\t:\nmodel name\t: second\n"), "second");
  EXPECT_EQ(internal::CpuModelFrom("processor\t: 0\nCPU part\t: 0xd0c\n"), "");
  EXPECT_EQ(internal::CpuModelFrom(""), "");
}

TEST(Hardware, MeasuresThisMachine) {
  auto memory = TotalPhysicalMemory();
  ASSERT_TRUE(memory.ok()) << memory.error().message();
  EXPECT_GT(*memory, uint64_t{64} << 20);
  EXPECT_GE(LogicalProcessors(), 1);
  EXPECT_LE(LogicalProcessors(), static_cast<int>(std::thread::hardware_concurrency()));
  const std::string cpuinfo = testing::FileText("/proc/cpuinfo");
  if (cpuinfo.find("model name") != std::string::npos) {
    EXPECT_FALSE(CpuModel().empty());
  }
  const std::string tmp = std::filesystem::temp_directory_path().string();
  auto free = FreeDiskBytes(tmp);
  ASSERT_TRUE(free.ok()) << free.error().message();
  EXPECT_EQ(VolumeName("/"), "/");
  // /proc is a mount of its own on every Linux system.
  EXPECT_EQ(VolumeName("/proc/self"), "/proc");
  auto missing = FreeDiskBytes("/no/such/dir/here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "statvfs /no/such/dir/here: no such file or directory");
}

}  // namespace
}  // namespace hv::platform
