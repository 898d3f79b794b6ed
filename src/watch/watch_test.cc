#include "watch/watch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <vector>

#include "support/scoped_env.h"

namespace hv::watch {
namespace {

using namespace std::chrono_literals;
using Kind = RestartStep::Kind;

// 2026-01-01T00:00:00Z
const SysTime kT0 = SysTime(std::chrono::seconds(1767225600));

// Daily times in UTC, whatever the machine's zone.
class UtcZone {
 public:
  UtcZone() : tz_("TZ", std::string("UTC")) { ::tzset(); }
  ~UtcZone() { ::tzset(); }

 private:
  testing::ScopedEnv tz_;
};

TEST(HangWatchdog, SilenceWhileWatchedForTheTimeout) {
  HangWatchdog w;
  // The first answer arms it; silence counts from the last answer.
  EXPECT_FALSE(w.Observe(kT0, true, true, 90s));
  EXPECT_FALSE(w.Observe(kT0 + 80s, true, false, 90s));
  EXPECT_EQ(w.Silence(kT0 + 80s), 80s);
  EXPECT_FALSE(w.Observe(kT0 + 85s, true, true, 90s));
  EXPECT_FALSE(w.Observe(kT0 + 170s, true, false, 90s));
  EXPECT_TRUE(w.Observe(kT0 + 175s, true, false, 90s));
  // Once: the count starts over after it fired.
  EXPECT_FALSE(w.Observe(kT0 + 180s, true, false, 90s));
  EXPECT_FALSE(w.Observe(kT0 + 260s, true, false, 90s));
  EXPECT_TRUE(w.Observe(kT0 + 270s, true, false, 90s));
}

TEST(HangWatchdog, NeverJudgesAServerThatNeverAnswered) {
  // Its status query is off, or it listens on another port than the recipe's.
  HangWatchdog w;
  for (auto t = 0s; t < 1h; t += 10s) EXPECT_FALSE(w.Observe(kT0 + t, true, false, 90s));
  EXPECT_EQ(w.Silence(kT0 + 1h), 0s);
}

TEST(HangWatchdog, PausesAndZeroTimeout) {
  HangWatchdog w;
  EXPECT_FALSE(w.Observe(kT0, true, true, 90s));
  // A start, stop or backup in between: the silence before it does not
  // count, and no new answer is needed to count again after it.
  EXPECT_FALSE(w.Observe(kT0 + 60s, false, false, 90s));
  EXPECT_EQ(w.Silence(kT0 + 60s), 0s);
  EXPECT_FALSE(w.Observe(kT0 + 100s, true, false, 90s));
  EXPECT_FALSE(w.Observe(kT0 + 180s, true, false, 90s));
  EXPECT_TRUE(w.Observe(kT0 + 190s, true, false, 90s));
  // A timeout of zero is no watchdog.
  HangWatchdog off;
  EXPECT_FALSE(off.Observe(kT0, true, true, 0s));
  EXPECT_FALSE(off.Observe(kT0 + 24h, true, false, 0s));
}

TEST(BackupSchedule, NextDue) {
  struct Row {
    const char* name;
    std::optional<SysTime> newest;
    std::optional<SysTime> skip;
    std::chrono::nanoseconds every;
    std::optional<SysTime> want;
  };
  const Row rows[] = {
      {"off", kT0, std::nullopt, 0s, std::nullopt},
      {"nothing yet: at once", std::nullopt, std::nullopt, 6h, SysTime::min()},
      {"after the newest archive", kT0, std::nullopt, 6h, kT0 + 6h},
      {"after a later skip", kT0, kT0 + 6h, 6h, kT0 + 12h},
      {"an older skip does not count", kT0 + 1h, kT0, 6h, kT0 + 7h},
      {"only a skip", std::nullopt, kT0, 30min, kT0 + 30min},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(NextBackupDue(r.newest, r.skip, r.every), r.want);
  }
}

TEST(DailyRestart, LatestDailyAt) {
  UtcZone utc;
  EXPECT_EQ(LatestDailyAt(kT0 + 5h, 4 * 60), kT0 + 4h);
  EXPECT_EQ(LatestDailyAt(kT0 + 4h, 4 * 60), kT0 + 4h);
  EXPECT_EQ(LatestDailyAt(kT0 + 3h, 4 * 60), kT0 + 4h - 24h);
  EXPECT_EQ(LatestDailyAt(kT0 + 23h + 59min, 0), kT0);
}

// Ticks once a minute from `from` to `to`; the steps that were not kNothing.
std::vector<std::pair<SysTime, RestartStep>> TickEachMinute(DailyRestart& r, SysTime from, SysTime to,
                                                            SysTime started,
                                                            const std::function<int64_t(SysTime)>& players,
                                                            std::chrono::minutes max_defer = 60min) {
  std::vector<std::pair<SysTime, RestartStep>> out;
  for (SysTime t = from; t <= to; t += 1min) {
    RestartStep step = r.Tick(t, 4 * 60, max_defer, true, started, players(t));
    if (step.kind == Kind::kNothing) continue;
    out.emplace_back(t, step);
    if (step.kind == Kind::kRestart) break;
  }
  return out;
}

TEST(DailyRestart, AnnouncesThenRestartsAtTheTime) {
  UtcZone utc;
  DailyRestart r;
  auto steps = TickEachMinute(r, kT0 + 3h, kT0 + 5h, kT0, [](SysTime) { return 0; });
  const SysTime at = kT0 + 4h;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], std::make_pair(at - 10min, RestartStep{Kind::kAnnounce, 10, at}));
  EXPECT_EQ(steps[1], std::make_pair(at - 5min, RestartStep{Kind::kAnnounce, 5, at}));
  EXPECT_EQ(steps[2], std::make_pair(at - 1min, RestartStep{Kind::kAnnounce, 1, at}));
  EXPECT_EQ(steps[3].first, at);
  EXPECT_EQ(steps[3].second.kind, Kind::kRestart);
}

TEST(DailyRestart, DefersWhilePlayersAreOnline) {
  UtcZone utc;
  const SysTime at = kT0 + 4h;
  {
    // They leave at 04:20: the restart follows at once.
    DailyRestart r;
    auto steps =
        TickEachMinute(r, at - 1min, at + 2h, kT0, [&](SysTime t) { return t < at + 20min ? 3 : 0; });
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].second.kind, Kind::kAnnounce);
    EXPECT_EQ(steps[1], std::make_pair(at, RestartStep{Kind::kDefer, 0, at + 60min}));
    EXPECT_EQ(steps[2].first, at + 20min);
    EXPECT_EQ(steps[2].second.kind, Kind::kRestart);
  }
  {
    // They stay: warned before the deadline, restarted at it.
    DailyRestart r;
    auto steps = TickEachMinute(r, at, at + 2h, kT0, [](SysTime) { return 2; });
    const SysTime deadline = at + 60min;
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].second, (RestartStep{Kind::kDefer, 0, deadline}));
    EXPECT_EQ(steps[1], std::make_pair(deadline - 10min, RestartStep{Kind::kAnnounce, 10, deadline}));
    EXPECT_EQ(steps[2], std::make_pair(deadline - 5min, RestartStep{Kind::kAnnounce, 5, deadline}));
    EXPECT_EQ(steps[3], std::make_pair(deadline - 1min, RestartStep{Kind::kAnnounce, 1, deadline}));
    EXPECT_EQ(steps[4].first, deadline);
    EXPECT_EQ(steps[4].second.kind, Kind::kRestart);
  }
}

TEST(DailyRestart, NothingWhenNotDue) {
  UtcZone utc;
  const SysTime at = kT0 + 4h;
  struct Row {
    const char* name;
    SysTime now;
    bool online;
    SysTime started;
  };
  const Row rows[] = {
      {"not online", at, false, kT0},
      {"started within the lead", at, true, at - 5min},
      {"restarted already", at + 1min, true, at},
      {"past the deferral window", at + 61min, true, kT0},
      {"long before", at - 11min, true, kT0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DailyRestart r;
    EXPECT_EQ(r.Tick(row.now, 4 * 60, 60min, row.online, row.started, 0).kind, Kind::kNothing);
  }
  // A restart that did not happen (the server's start time stays old) is
  // not asked for again that day.
  DailyRestart once;
  EXPECT_EQ(once.Tick(at, 4 * 60, 60min, true, kT0, 0).kind, Kind::kRestart);
  EXPECT_EQ(once.Tick(at + 10s, 4 * 60, 60min, true, kT0, 0).kind, Kind::kNothing);
  // A new agent in the middle of the lead: the latest warning only.
  DailyRestart late;
  EXPECT_EQ(late.Tick(at - 3min, 4 * 60, 60min, true, kT0, 0), (RestartStep{Kind::kAnnounce, 5, at}));
  EXPECT_EQ(late.Tick(at - 2min, 4 * 60, 60min, true, kT0, 0).kind, Kind::kNothing);
}

}  // namespace
}  // namespace hv::watch
