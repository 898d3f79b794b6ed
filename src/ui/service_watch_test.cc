// The service's watch over a real server process (the stand-in Minecraft
// server), on a clock the test drives: the hang watchdog stops a server that
// stopped answering and the crash policy brings it back; scheduled backups
// fire, skip an unchanged world and are refused on a nearly full disk (a
// small tmpfs); the schedule is taken up again by a new agent from the
// archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "slp/slp.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "ui/service.h"
#include "uitest/service_harness.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::ServiceHarness;
using SysTime = std::chrono::system_clock::time_point;

// 2026-01-01T00:00:00Z
const SysTime kT0 = SysTime(std::chrono::seconds(1767225600));

// A clock that moves when told: by the test, or by every wait of the watch.
class TestTime {
 public:
  SysTime Now() const { return kT0 + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::function<SysTime()> Clock() {
    return [this] { return Now(); };
  }
  uint64_t Ticks() const { return ticks_.load(); }
  // The watch's wait: a moment of real time; with `moves`, the clock then
  // moves on by the whole wait.
  std::function<Error(const Context&, std::chrono::nanoseconds)> Wait(bool moves) {
    return [this, moves](const Context& ctx, std::chrono::nanoseconds d) {
      Error e = ctx.SleepFor(2ms);
      if (moves) Advance(d);
      ++ticks_;
      return e;
    };
  }

 private:
  std::atomic<int64_t> offset_{0};
  std::atomic<uint64_t> ticks_{0};
};

// The supervisor's timers a thousand times faster than real time.
supervisor::SchedulerFunc FastScheduler() {
  return [](std::chrono::nanoseconds delay, std::function<void()> action) {
    std::thread([delay, action = std::move(action)] {
      std::this_thread::sleep_for(delay / 1000);
      action();
    }).detach();
  };
}

size_t CountStarting(const ServiceHarness& h, std::string_view prefix) {
  return h.out.ConsoleStarting(prefix).size();
}

std::string FindStarting(const ServiceHarness& h, std::string_view prefix) {
  const std::vector<std::string> found = h.out.ConsoleStarting(prefix);
  return found.empty() ? std::string() : found.front();
}

TEST(ServiceWatch, AHungServerIsStoppedAndTheCrashPolicyRestartsIt) {
  ServiceHarness h;
  TestTime time;
  const int port = testing::FreePort();
  ServiceOptions o = h.Options();
  o.supervisor_clock = time.Clock();
  o.supervisor_scheduler = FastScheduler();
  o.watch.now = time.Clock();
  o.watch.wait = time.Wait(true);
  o.watch.ping = [port](const Context& ctx, std::string_view) {
    auto [pctx, cancel] = ctx.WithTimeout(300ms);
    auto status = slp::Ping(pctx, "127.0.0.1:" + std::to_string(port));
    cancel();
    return status;
  };
  auto svc = h.Make(std::move(o));
  testing::TempDir dir;  // the stand-in marks its one hang here
  serverstate::Record r = ServiceHarness::BaseRecord(
      "srv-a", dir.Path().string(), {"--port", std::to_string(port), "--hang-once-after-ms", "1500"});
  r.exe = HV_FAKEGAME;
  ASSERT_FALSE(svc->MountServer(r));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; })) << h.Logs();
  const int64_t hung_pid = svc->CurrentRecord()->pid;

  // Ninety seconds of watched silence (the default) after the hang.
  ASSERT_TRUE(h.WaitFor([&] { return CountStarting(h, "[Agent] The server has not answered for ") == 1; }))
      << h.Logs();
  EXPECT_EQ(FindStarting(h, "[Agent] The server has not answered for "),
            "[Agent] The server has not answered for 1m30s although its process runs: stopping it as hung");
  // The ladder's "stop" goes unanswered: the kill ends it, and the crash
  // policy restarts the server, which comes back online.
  const std::vector<std::string> want{"starting", "online", "stopping", "crashed", "starting", "online"};
  ASSERT_TRUE(h.WaitFor([&] { return h.out.ReportStates("srv-a") == want; }))
      << ::testing::PrintToString(h.out.ReportStates("srv-a")) << h.Logs();
  EXPECT_EQ(FindStarting(h, "[Agent] hung"), "[Agent] hung (no answer for 1m30s), restarting in 5s");
  EXPECT_FALSE(supervisor::SystemProcessQuery()->Identity(hung_pid).ok());
  EXPECT_NE(svc->CurrentRecord()->pid, hung_pid);

  // The restarted server answers: ten more minutes of watch pass without
  // another verdict.
  const uint64_t ticks = time.Ticks();
  ASSERT_TRUE(h.WaitFor([&] { return time.Ticks() >= ticks + 60; }));
  EXPECT_EQ(CountStarting(h, "[Agent] The server has not answered for "), 1u);
  EXPECT_EQ(svc->StateWord(), "online");
  ASSERT_FALSE(svc->StopServer());
}

TEST(ServiceWatch, TheHealthHistoryOutlivesTheAgent) {
  ServiceHarness h;
  TestTime time;
  const int port = testing::FreePort();
  auto make = [&] {
    ServiceOptions o = h.Options();
    o.watch.now = time.Clock();
    o.watch.wait = time.Wait(true);
    o.watch.ping = [port](const Context& ctx, std::string_view) {
      return slp::Ping(ctx, "127.0.0.1:" + std::to_string(port));
    };
    return h.Make(std::move(o));
  };
  testing::TempDir dir;
  serverstate::Record r = ServiceHarness::BaseRecord("srv-a", dir.Path().string(),
                                                     {"--port", std::to_string(port), "--players", "2"});
  r.exe = HV_FAKEGAME;
  ASSERT_FALSE(h.Store().Save(r));
  auto svc = make();
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] {
    auto history = svc->GetHealthHistory();
    return history.size() >= 3 && history.back().players == 2;
  })) << h.Logs();
  ASSERT_FALSE(svc->StopServer());
  const std::vector<watch::HealthSample> before = svc->GetHealthHistory();
  for (const auto& sample : before) EXPECT_GT(sample.resident_bytes, 0u);
  svc.reset();

  svc = make();
  ASSERT_TRUE(h.WaitFor([&] { return svc->GetHealthHistory().size() >= before.size(); }));
  const std::vector<watch::HealthSample> after = svc->GetHealthHistory();
  ASSERT_GE(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].at, before[i].at);
    EXPECT_EQ(after[i].players, before[i].players);
    EXPECT_EQ(after[i].resident_bytes, before[i].resident_bytes);
  }
  EXPECT_TRUE(fs::exists(h.ConfigDir() / "health" / "srv-a.health"));
}

// The recipe's "tick query" goes to the stand-in on the recipe's cadence of
// the watch's clock; its answer, in the real server's words, gives the
// history its tick rate and stays in the console line for line.
TEST(ServiceWatch, TheTickRateReachesTheHealthHistory) {
  ServiceHarness h;
  TestTime time;
  const int port = testing::FreePort();
  ServiceOptions o = h.Options();
  o.watch.now = time.Clock();
  o.watch.wait = time.Wait(true);
  o.watch.ping = [port](const Context& ctx, std::string_view) {
    return slp::Ping(ctx, "127.0.0.1:" + std::to_string(port));
  };
  auto svc = h.Make(std::move(o));
  testing::TempDir dir;
  // 62.5 ms a tick: the server is behind, at 16 ticks a second.
  serverstate::Record r = ServiceHarness::BaseRecord("srv-a", dir.Path().string(),
                                                     {"--port", std::to_string(port), "--mspt", "62.5"});
  r.exe = HV_FAKEGAME;
  ASSERT_FALSE(svc->MountServer(r));
  ASSERT_FALSE(svc->StartServer());
  auto read = [&] {
    for (const auto& sample : svc->GetHealthHistory()) {
      if (sample.tps == 16.0 && sample.mspt == 62.5) return true;
    }
    return false;
  };
  ASSERT_TRUE(h.WaitFor(read)) << h.Logs();
  // Three minutes more of the watch's clock: once a minute at most.
  const uint64_t ticks = time.Ticks();
  ASSERT_TRUE(h.WaitFor([&] { return time.Ticks() >= ticks + 18; }));
  ASSERT_FALSE(svc->StopServer());
  const size_t asked = CountStarting(h, "> tick query");
  EXPECT_GE(asked, 3u);
  EXPECT_LE(asked, time.Ticks() / 6 + 1);
  // Every line of every answer is in the console.
  EXPECT_EQ(CountStarting(h, "Average time per tick: 62.5ms (Target: 50.0ms)"), asked);
  const std::vector<std::string> lines = h.out.ConsoleTexts();
  auto count = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("]: The game is running, but can't keep up with the target tick rate"), asked);
  EXPECT_EQ(count("]: Target tick rate: 20.0 per second."), asked);
  EXPECT_EQ(count("]: Percentiles: P50: 62.5ms"), asked);
}

TEST(ServiceWatch, TheDailyRestartIsAnnouncedAndWaitsForPlayers) {
  testing::ScopedEnv tz("TZ", std::string("UTC"));  // the daily time is 00:30 of kT0's day
  ::tzset();
  ServiceHarness h;
  testing::PutFile(h.ConfigPath(), Json{{"servers_dir", (h.tmp.Path() / "servers").string()},
                                        {"restart_daily_at", "00:30"},
                                        {"restart_max_defer_min", 30}}
                                       .dump());
  TestTime time;
  const int port = testing::FreePort();
  auto ping = [port](const Context& ctx, std::string_view) {
    auto [pctx, cancel] = ctx.WithTimeout(2s);
    auto status = slp::Ping(pctx, "127.0.0.1:" + std::to_string(port));
    cancel();
    return status;
  };
  ServiceOptions o = h.Options();
  o.supervisor_clock = time.Clock();
  o.watch.now = time.Clock();
  o.watch.wait = time.Wait(true);
  o.watch.ping = ping;
  o.player_poll.ping = ping;  // two players online, polled once
  auto svc = h.Make(std::move(o));
  testing::TempDir dir;
  serverstate::Record r = ServiceHarness::BaseRecord("srv-a", dir.Path().string(),
                                                     {"--port", std::to_string(port), "--players", "2"});
  r.exe = HV_FAKEGAME;
  ASSERT_FALSE(svc->MountServer(r));
  ASSERT_FALSE(svc->StartServer());
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; })) << h.Logs();
  const int64_t first_pid = svc->CurrentRecord()->pid;

  // Warned at 00:20, 00:25 and 00:29; put off at 00:30 while two players
  // stay; warned again before the deadline, and restarted at 01:00.
  ASSERT_TRUE(h.WaitFor([&] { return CountStarting(h, "[Agent] Daily restart") >= 8; })) << h.Logs();
  ASSERT_TRUE(h.WaitFor([&] {
    auto rec = svc->CurrentRecord();
    return svc->StateWord() == "online" && rec && rec->pid != first_pid && rec->pid != 0;
  })) << h.Logs();
  std::vector<std::string> agent;
  for (const std::string& t : h.out.ConsoleTexts()) {
    if (t.starts_with("[Agent] Daily restart") || t.starts_with("> say ")) agent.push_back(t);
  }
  const std::vector<std::string> warnings{
      "[Agent] Daily restart in 10 minutes", "> say Server restarts in 10 minutes",
      "[Agent] Daily restart in 5 minutes",  "> say Server restarts in 5 minutes",
      "[Agent] Daily restart in 1 minute",   "> say Server restarts in 1 minute",
  };
  std::vector<std::string> told = warnings;
  told.push_back("[Agent] Daily restart put off while players are online (2 online; at the latest at 01:00)");
  told.insert(told.end(), warnings.begin(), warnings.end());
  told.push_back("[Agent] Daily restart");
  EXPECT_EQ(agent, told);
  // The players saw it: the server printed each message.
  size_t heard = 0;
  for (const std::string& t : h.out.ConsoleTexts())
    heard += t.ends_with("[Server] Server restarts in 1 minute");
  EXPECT_EQ(heard, 2u);
  // The restart as the gateway hears it (the reports follow the word).
  const std::vector<std::string> want{"starting", "online", "stopping", "stopped", "starting", "online"};
  EXPECT_TRUE(h.WaitFor([&] { return h.out.ReportStates("srv-a") == want; }))
      << ::testing::PrintToString(h.out.ReportStates("srv-a"));
  ASSERT_FALSE(svc->StopServer());
  ::tzset();
}

TEST(ServiceWatch, ScheduledBackupsFireSkipAnUnchangedWorldAndStopShortOfAFullDisk) {
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  const fs::path backups = h.tmp.Path() / "backups";
  testing::SmallDisk disk(backups, "16m");
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs mount (needs root)";
  testing::WriteIncompressible(server / "world/region/r.0.0.mca", 4 << 20, 1);
  testing::PutFile(h.ConfigPath(), Json{{"servers_dir", (h.tmp.Path() / "servers").string()},
                                        {"backups_dir", backups.string()},
                                        {"backup_every_h", 1},
                                        {"backup_min_free_gb", 0.005}}
                                       .dump());
  TestTime time;
  auto make = [&] {
    ServiceOptions o = h.Options();
    o.watch.now = time.Clock();
    o.watch.wait = time.Wait(false);
    return h.Make(std::move(o));
  };
  serverstate::Record rec = ServiceHarness::BaseRecord("srv-a", server.string(), {});
  ASSERT_FALSE(h.Store().Save(rec));
  auto svc = make();
  // The clock moves ten minutes at a time until `what` has happened.
  auto until = [&](const std::function<bool()>& what) {
    return h.WaitFor([&] {
      if (what()) return true;
      time.Advance(10min);
      return false;
    });
  };

  // No archive yet: the first is due at once.
  ASSERT_TRUE(h.WaitFor([&] { return CountStarting(h, "[Agent] Backup complete: ") == 1; })) << h.Logs();
  ASSERT_EQ(svc->ListBackups()->size(), 1u);
  const std::string first = svc->ListBackups()->front().file;

  // An hour later nothing has changed: skipped, the archive not repeated.
  ASSERT_TRUE(until([&] { return CountStarting(h, "[Agent] Scheduled backup skipped: ") == 1; })) << h.Logs();
  EXPECT_EQ(FindStarting(h, "[Agent] Scheduled backup skipped: "),
            "[Agent] Scheduled backup skipped: nothing changed since " + first);
  EXPECT_EQ(svc->ListBackups()->size(), 1u);

  // A changed world is backed up at the next due time.
  testing::WriteIncompressible(server / "world/region/r.0.0.mca", 4 << 20, 2);
  ASSERT_TRUE(until([&] { return CountStarting(h, "[Agent] Backup complete: ") == 2; })) << h.Logs();

  // A third would leave less than the margin: refused, saying which figure.
  testing::WriteIncompressible(server / "world/region/r.0.0.mca", 4 << 20, 3);
  ASSERT_TRUE(until([&] { return CountStarting(h, "[Agent] Backup failed: ") == 1; })) << h.Logs();
  const std::string refused = FindStarting(h, "[Agent] Backup failed: ");
  EXPECT_NE(refused.find("not enough free disk space on"), std::string::npos) << refused;
  EXPECT_NE(refused.find("the backup needs up to 4.0 MB, and 5.1 MB must stay free (backup_min_free_gb)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(svc->ListBackups()->size(), 2u);

  // A new agent takes the schedule up from the archives: with room again and
  // a changed world, the backup follows the newest archive by the interval.
  svc.reset();
  fs::remove(backups / "srv-a" / first);
  fs::remove((backups / "srv-a" / first).replace_extension(".manifest.json"));
  backup::Engine engine;
  engine.dir = backups;
  const SysTime newest = engine.List("srv-a")->front().created_at;
  time.Advance(newest + 30min - time.Now());
  svc = make();
  const uint64_t ticks = time.Ticks();
  ASSERT_TRUE(h.WaitFor([&] { return time.Ticks() >= ticks + 5; }));
  const size_t done = CountStarting(h, "[Agent] Backup complete: ");
  EXPECT_LT(time.Now(), newest + 1h);
  ASSERT_TRUE(until([&] { return CountStarting(h, "[Agent] Backup complete: ") == done + 1; })) << h.Logs();
  EXPECT_GE(time.Now(), newest + 1h);
}

}  // namespace
}  // namespace hv::ui
