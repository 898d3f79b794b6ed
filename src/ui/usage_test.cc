#include "ui/usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "support/eventually.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;
using hv::testing::Eventually;

// A process table the test writes: each sample of a pid reads its current
// row and moves the fake clock on by one second.
struct FakeProcesses {
  std::mutex mu;
  std::map<int64_t, platform::ProcessUsage> rows;
  std::chrono::steady_clock::time_point clock{};
  std::vector<ServerUsage> readings;

  UsageSamplerOptions Options() {
    UsageSamplerOptions o;
    o.every = 1ms;
    o.processors = 4;
    o.now = [this] {
      std::lock_guard lock(mu);
      return clock;
    };
    o.sample = [this](int64_t pid) -> Result<platform::ProcessUsage> {
      std::lock_guard lock(mu);
      clock += 1s;
      auto it = rows.find(pid);
      if (it == rows.end()) return platform::kErrProcessNotFound;
      platform::ProcessUsage u = it->second;
      it->second.cpu_time += 2s;  // two of the four processors busy
      it->second.resident_bytes += 1 << 20;
      return u;
    };
    return o;
  }
  void Take(const ServerUsage& u) {
    std::lock_guard lock(mu);
    readings.push_back(u);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return readings.size();
  }
  std::vector<ServerUsage> Readings() {
    std::lock_guard lock(mu);
    return readings;
  }
};

TEST(UsageSampler, ReadsTheShareOfTheMachineAndTheResidentMemory) {
  FakeProcesses procs;
  procs.rows[42] = {10s, 100 << 20};
  UsageSampler sampler(procs.Options());
  sampler.Start([] { return int64_t{42}; }, [&](const ServerUsage& u) { procs.Take(u); });
  ASSERT_TRUE(Eventually([&] { return procs.Count() >= 3; }));
  sampler.Stop();
  const auto got = procs.Readings();
  // The first reading has nothing to compare with: memory only.
  EXPECT_EQ(got[0], (ServerUsage{42, false, 0, 100u << 20}));
  EXPECT_EQ(got[1], (ServerUsage{42, true, 50, 101u << 20}));
  EXPECT_EQ(got[2], (ServerUsage{42, true, 50, 102u << 20}));
  EXPECT_FALSE(sampler.Running());
}

TEST(UsageSampler, AnotherProcessStartsOverAndAMissingOneGivesNothing) {
  FakeProcesses procs;
  procs.rows[7] = {1s, 1 << 20};
  procs.rows[8] = {50s, 2 << 20};
  std::atomic<int64_t> pid{0};
  UsageSampler sampler(procs.Options());
  sampler.Start([&] { return pid.load(); }, [&](const ServerUsage& u) { procs.Take(u); });
  // No process yet, then one the system does not know: no reading.
  pid = 9;
  pid = 7;
  ASSERT_TRUE(Eventually([&] { return procs.Count() >= 2; }));
  pid = 8;
  ASSERT_TRUE(Eventually([&] {
    auto r = procs.Readings();
    return r.size() >= 2 && r.back().pid == 8 && r.back().cpu_known;
  }));
  sampler.Stop();
  const size_t stopped_at = procs.Count();
  for (const ServerUsage& u : procs.Readings()) EXPECT_TRUE(u.pid == 7 || u.pid == 8) << u.pid;
  // The first reading of pid 8 does not compare it with pid 7's counters.
  const auto got = procs.Readings();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].pid == 8) {
      EXPECT_FALSE(got[i].cpu_known);
      break;
    }
  }
  // Once stopped, nothing more arrives, and a new start works.
  EXPECT_EQ(procs.Count(), stopped_at);
  sampler.Start([] { return int64_t{7}; }, [&](const ServerUsage& u) { procs.Take(u); });
  ASSERT_TRUE(Eventually([&] { return procs.Count() > stopped_at; }));
}

// While nobody looks the sampler takes no readings of its own: a wake-up
// takes one at once, an offered sample of its process is one too (of
// another process, none), and once someone looks it samples on its own.
TEST(UsageSampler, WhileUnwatchedOnlyWakeUpsAndOfferedSamplesGiveReadings) {
  FakeProcesses procs;
  procs.rows[42] = {10s, 100 << 20};
  std::atomic<bool> watched{false};
  UsageSamplerOptions o = procs.Options();
  o.watched = [&] { return watched.load(); };
  UsageSampler sampler(o);
  sampler.Wake();  // stopped: nothing to wake or offer to
  sampler.Offer(42, platform::ProcessUsage{11s, 1 << 20});
  sampler.Start([] { return int64_t{42}; }, [&](const ServerUsage& u) { procs.Take(u); });
  ASSERT_TRUE(Eventually([&] { return procs.Count() == 1; }));
  sampler.Wake();
  ASSERT_TRUE(Eventually([&] { return procs.Count() == 2; }));
  EXPECT_EQ(procs.Readings()[1], (ServerUsage{42, true, 50, 101u << 20}));
  // One second after the last sample (the fake clock moved on by one):
  // four processors, one second of CPU time: 25 %.
  {
    std::lock_guard lock(procs.mu);
    procs.clock += 1s;
  }
  sampler.Offer(7, platform::ProcessUsage{99s, 1 << 20});
  sampler.Offer(42, platform::ProcessUsage{13s, 200u << 20});
  ASSERT_EQ(procs.Count(), 3u);
  EXPECT_EQ(procs.Readings()[2], (ServerUsage{42, true, 25, 200u << 20}));
  watched = true;
  sampler.Wake();
  ASSERT_TRUE(Eventually([&] { return procs.Count() >= 7; }));
  sampler.Stop();
  const size_t stopped_at = procs.Count();
  sampler.Offer(42, platform::ProcessUsage{14s, 1 << 20});
  EXPECT_EQ(procs.Count(), stopped_at);
  EXPECT_FALSE(sampler.Running());
}

}  // namespace
}  // namespace hv::ui
