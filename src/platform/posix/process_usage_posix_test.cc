#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/process_usage.h"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

// A stat line as the kernel writes it, with `comm` as the name and the given
// utime, stime and rss.
std::string StatLine(const std::string& comm, int utime, int stime, int rss) {
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 1931 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 31 0 8712 4081434624 " + std::to_string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 0 4096 17615 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcessUsageFromStat, ReadsTimesAndResidentPages) {
  struct Case {
    std::string stat;
    long ticks, page;
    std::chrono::nanoseconds cpu;
    std::uint64_t resident;
  };
  const Case cases[] = {
      {StatLine("java", 250, 50, 1000), 100, 4096, 3s, 4096000},
      {StatLine("java", 1, 0, 0), 100, 4096, 10ms, 0},
      {StatLine("a) (b c) S", 7, 3, 2), 100, 65536, 100ms, 131072},  // a name with spaces and parentheses
      {StatLine("java", 333, 0, 1), 1000, 4096, 333ms, 4096},
  };
  for (const Case& c : cases) {
    auto usage = internal::ProcessUsageFromStat(c.stat, c.ticks, c.page);
    ASSERT_TRUE(usage.ok()) << c.stat << ": " << usage.error().message();
    EXPECT_EQ(usage->cpu_time, c.cpu) << c.stat;
    EXPECT_EQ(usage->resident_bytes, c.resident) << c.stat;
  }
}

TEST(ProcessUsageFromStat, MalformedLinesAreErrors) {
  for (const char* stat : {"", "4242 java S 1", "4242 (java) S 1 2 3",
                           "4242 (java) S 1 4242 4242 0 -1 4194560 "
                           "1931 0 0 0 x 5 0 0 20 0 31 0 8712 1 2 3\n"}) {
    EXPECT_FALSE(internal::ProcessUsageFromStat(stat, 100, 4096).ok()) << stat;
  }
}

TEST(CpuSharePct, ShareOfTheWholeMachine) {
  auto at = [](std::chrono::nanoseconds cpu) { return ProcessUsage{cpu, 0}; };
  struct Case {
    std::chrono::nanoseconds before, after, elapsed;
    int processors;
    double want;
  };
  const Case cases[] = {
      {0s, 1s, 1s, 1, 100},   {0s, 1s, 1s, 4, 25},  {2s, 3s, 2s, 2, 25},
      {0s, 0s, 5s, 8, 0},     {0s, 3s, 1s, 2, 100},  // more than the machine: clamped
      {5s, 1s, 1s, 4, 0},                            // the counter went back: another process
      {0s, 1s, 0s, 4, 0},     {0s, 1s, -1s, 4, 0},   // no time passed
      {0s, 500ms, 1s, 0, 50},                        // no processor count: one
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(CpuSharePct(at(c.before), at(c.after), c.elapsed, c.processors), c.want)
        << c.before.count() << " " << c.after.count() << " " << c.elapsed.count() << " " << c.processors;
  }
}

TEST(SampleProcessUsage, OwnProcessShowsMemoryItTouchesAndTimeItRuns) {
  auto before = SampleProcessUsage(::getpid());
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_GT(before->resident_bytes, 0u);

  constexpr std::size_t kBlock = 64 << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  std::memset(block.get(), 1, kBlock);  // touched pages become resident
  // Run until the kernel has counted at least one more tick of processor time.
  Result<ProcessUsage> after = before;
  volatile unsigned spin = 0;
  while (after.ok() && after->cpu_time <= before->cpu_time) {
    for (int i = 0; i < 1000000; ++i) spin = spin + 1;
    after = SampleProcessUsage(::getpid());
  }
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_GT(after->cpu_time, before->cpu_time);
  EXPECT_GE(after->resident_bytes, before->resident_bytes + kBlock / 2) << "touched " << kBlock << " bytes";
  EXPECT_EQ(block[kBlock - 1], 1);
}

TEST(SampleProcessUsage, EndedOrMissingProcessIsNotFound) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  // The child ends; until it is waited for it is a zombie, which holds nothing.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(SampleProcessUsage(pid).error(), kErrProcessNotFound);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(SampleProcessUsage(pid).error(), kErrProcessNotFound);
  EXPECT_EQ(SampleProcessUsage(0).error(), kErrProcessNotFound);
  EXPECT_EQ(SampleProcessUsage(-3).error(), kErrProcessNotFound);
}

}  // namespace
}  // namespace hv::platform
