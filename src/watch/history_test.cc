#include "watch/history.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace hv::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-01-01T00:00:00Z
const SysTime kStart = SysTime(std::chrono::seconds(1767225600));

HealthSample SampleAt(SysTime t, int players) {
  HealthSample s;
  s.at = t;
  s.cpu_pct = 12.5;
  s.resident_bytes = 700ull << 20;
  s.players = players;
  return s;
}

std::vector<int> Players(const std::vector<HealthSample>& samples) {
  std::vector<int> out;
  for (const auto& s : samples) out.push_back(s.players);
  return out;
}

TEST(HealthRing, KeepsTheNewestInAFileOfFixedSize) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "health" / "srv-a.health";
  auto ring = HealthRing::Open(path, 5);
  ASSERT_TRUE(ring.ok()) << ring.error().message();
  EXPECT_TRUE((*ring)->Samples(kStart).empty());
  EXPECT_EQ(fs::file_size(path), 5 * HealthRing::kSlotBytes);
  for (int i = 0; i < 7; ++i) ASSERT_FALSE((*ring)->Append(SampleAt(kStart + i * 10s, i)));
  EXPECT_EQ(fs::file_size(path), 5 * HealthRing::kSlotBytes);
  EXPECT_EQ(Players((*ring)->Samples(kStart + 1min)), (std::vector<int>{2, 3, 4, 5, 6}));
  // Only the window before now.
  EXPECT_EQ(Players((*ring)->Samples(kStart + 1min, 25s)), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(Players((*ring)->Samples(kStart + 40s)), (std::vector<int>{2, 3, 4}));
}

TEST(HealthRing, SurvivesAReopenAndSkipsATornSlot) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "srv-a.health";
  {
    auto ring = HealthRing::Open(path, 4);
    ASSERT_TRUE(ring.ok());
    HealthSample s = SampleAt(kStart, 3);
    s.tps = 19.5;
    s.mspt = 42.25;
    ASSERT_FALSE((*ring)->Append(s));
    for (int i = 1; i < 6; ++i) ASSERT_FALSE((*ring)->Append(SampleAt(kStart + i * 10s, i)));
  }
  // A crash cut one slot's write short: its bytes are half old, half new.
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(3 * HealthRing::kSlotBytes + 30));
    f.write("\x7f\x7f\x7f", 3);
  }
  auto ring = HealthRing::Open(path, 4);
  ASSERT_TRUE(ring.ok());
  // Six samples (seq 1 to 6) in four slots (seq % 4): slot 3 holds seq 3,
  // the sample with 2 players, which is torn.
  EXPECT_EQ(Players((*ring)->Samples(kStart + 1h)), (std::vector<int>{3, 4, 5}));
  // Appending goes on after the newest, over the oldest.
  ASSERT_FALSE((*ring)->Append(SampleAt(kStart + 60s, 6)));
  ASSERT_FALSE((*ring)->Append(SampleAt(kStart + 70s, 7)));
  EXPECT_EQ(Players((*ring)->Samples(kStart + 1h)), (std::vector<int>{4, 5, 6, 7}));
  // Another size: a fresh ring.
  auto other = HealthRing::Open(path, 8);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE((*other)->Samples(kStart + 1h).empty());
}

// A tick rate such as 1.2 ms is not exact in the slot's float: the agent
// that wrote it serves what the slot holds, as a new agent reading the file
// does; so does a time finer than the slot's milliseconds.
TEST(HealthRing, ServesWhatTheFileHolds) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "srv-a.health";
  auto ring = HealthRing::Open(path, 4);
  ASSERT_TRUE(ring.ok());
  HealthSample s = SampleAt(kStart + 1500us, 1);
  s.tps = 16.1;
  s.mspt = 1.2;
  ASSERT_FALSE((*ring)->Append(s));
  auto again = HealthRing::Open(path, 4);
  ASSERT_TRUE(again.ok());
  const auto written = (*ring)->Samples(kStart + 1min);
  const auto read = (*again)->Samples(kStart + 1min);
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(ToJson(written[0]), ToJson(read[0]));
  EXPECT_EQ(written[0].at, kStart + 1ms);
  EXPECT_EQ(written[0].mspt, static_cast<double>(1.2f));
  EXPECT_EQ(written[0].tps, static_cast<double>(16.1f));
}

TEST(HealthRing, SampleJson) {
  HealthSample s = SampleAt(kStart, -1);
  s.cpu_pct = 3.14159;
  EXPECT_EQ(
      ToJson(s).dump(),
      R"({"at":1767225600000,"cpuPct":3.1,"residentBytes":734003200,"players":null,"tps":null,"mspt":null})");
  s.players = 2;
  s.tps = 20;
  s.mspt = 12.5;
  EXPECT_EQ(
      ToJson(s).dump(),
      R"({"at":1767225600000,"cpuPct":3.1,"residentBytes":734003200,"players":2,"tps":20.0,"mspt":12.5})");
}

}  // namespace
}  // namespace hv::watch
