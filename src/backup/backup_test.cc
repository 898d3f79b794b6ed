/*
 * Runs Engine backups against temporary directories and calls the selection, world-directory and
 * retention helpers directly. The BackupTest fixture feeds the engine a hand-moved clock and
 * collects its log lines and progress steps, so a test arranges files, runs a backup, then checks
 * the result, the disk and those records together. The quiesce tests put recording or failing
 * objects in place of the server's console and timer, which lets timeouts be tested without
 * waiting. Archive names carry a stamp of whole seconds, so tests that make several archives
 * usually step the clock between runs.
 */
#include "backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "backup/internal/steps.h"
#include "backuptest/world.h"
#include "core/file.h"
#include "support/scoped_env.h"

namespace hv::backup {
namespace {

namespace fs = std::filesystem;
using backuptest::FileText;
using backuptest::FixtureDir;
using backuptest::HostPath;
using backuptest::HostToolsReachable;
using backuptest::MakeWorld;
using backuptest::MinecraftQuiesce;
using backuptest::PutFile;
using backuptest::Shell;
using backuptest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A fixed clock (local time stamps in names depend on it) that can move.
struct FakeClock {
  // This is 2027-01-15 08:00:00 UTC. The clock stands still until a test adds to t, so a test can
  // work out an archive's name beforehand.
  SystemTime t = SystemTime(std::chrono::seconds(1'800'000'000));
  SystemTime operator()() const { return t; }
};

// Collects log lines in memory. The logger it hands out captures this object, so the object must
// stay in place for as long as that logger is used. Has looks for a substring in all lines so far,
// so a line from an earlier run in the same test also satisfies it.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger Logger() {
    return log::Logger([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Fixture with an empty server directory, an empty backup root and an engine tied to both. The
// hooks capture the fixture itself; the members declared after engine_ are already built when the
// constructor body runs.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    engine_.dir = backups_.Path();
    engine_.logger = log_lines_.Logger();
    // Reads clock_ through the fixture instead of copying it, so a change to clock_.t reaches the
    // engine's next call.
    engine_.now = [this] { return clock_(); };
    engine_.on_progress = [this](const Progress& p) { progress_.push_back(p); };
  }
  // A request for a stopped server with no paths, which means the default pattern "world". Tests
  // switch on running, quiesce or skip_unchanged as they need them.
  Request Req() {
    Request r;
    r.server_id = "srv-1";
    r.server_dir = server_.Path().string();
    r.recipe_id = "minecraft-java";
    return r;
  }
  // Reads the archive with Python's zipfile and Info-ZIP, the host's own
  // (on Windows they are there only under Wine).
  void Check(const fs::path& archive) {
    if (!HostToolsReachable()) return;
    // The script gets the archive and its sidecar. Its normal output is discarded, so the exit
    // status alone decides.
    const std::string cmd = "python3 " + FixtureDir() + "/check_archive.py " + HostPath(archive) + " " +
                            HostPath(internal::SidecarPath(archive)) + " > /dev/null";
    EXPECT_EQ(Shell(cmd), 0) << cmd;
    // unzip -t reads every member and checks its CRC without writing files; a damaged archive
    // gives a nonzero status.
    EXPECT_EQ(Shell("unzip -tqq " + HostPath(archive)), 0);
  }

  TempDir server_;
  TempDir backups_;
  Engine engine_;
  FakeClock clock_;
  LogLines log_lines_;
  std::vector<Progress> progress_;
};

TEST_F(BackupTest, ArchiveOpensCleanWithUnzipAndPythonAndMatchesItsManifest) {
  // Archives are named by the local time they were started at.
  testing::ScopedZone zone("Asia/Kolkata");
  MakeWorld(server_.Path());
  PutFile(server_ / "world/logs/latest.log", "log");
  Request r = Req();
  // world/level.dat is selected twice, through "world" and by its own name, and must still appear
  // once in the manifest. The exclusion drops the whole logs directory below world, leaving eight
  // files.
  r.paths = {"world", "server.properties", "ops.json", "world/level.dat"};
  r.exclude = {"logs"};
  auto res = engine_.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  Check(res->file);
  std::vector<std::string> paths;
  for (const auto& f : res->manifest.files) paths.push_back(f.path);
  // ElementsAre also checks the order: the manifest lists files sorted by path, not in the order
  // of the request.
  EXPECT_THAT(paths, ElementsAre("ops.json", "server.properties", "world/data/raids.json", "world/level.dat",
                                 "world/playerdata/a.dat", "world/region/r.0.0.mca", "world/region/r.0.1.mca",
                                 "world/region/r.0.2.mca"));
  EXPECT_EQ(res->manifest.consistency, "stopped");
  EXPECT_EQ(res->file.parent_path(), backups_ / "srv-1");
#if defined(_WIN32)
  // Windows takes its zone from the system's settings, not from TZ.
  EXPECT_EQ(res->file.filename().string(), "world-" + internal::StampLocal(clock_.t) + ".zip");
#else
  // Kolkata is 5 hours 30 minutes ahead of UTC, so 08:00:00 becomes 133000 in the name.
  EXPECT_EQ(res->file.filename().string(), "world-20270115-133000.zip");  // 08:00:00 UTC
#endif
  auto side = ParseManifest(FileText(internal::SidecarPath(res->file)));
  ASSERT_TRUE(side.ok());
  // The digest and size are taken from the finished file on disk, so the sidecar must describe the
  // archive as it stands after the rename.
  EXPECT_EQ(side->archive_sha256, FileDigestHex(res->file, DigestAlgo::kSha256).value());
  EXPECT_EQ(side->archive_bytes, static_cast<int64_t>(fs::file_size(res->file)));
  EXPECT_EQ(side->finished_at, clock_.t);
  // Progress: copying 20, one step per file up to 85, pruning, done.
  ASSERT_EQ(progress_.size(), 1 + paths.size() + 2);
  EXPECT_EQ(progress_.front().detail, "archiving 8 files");
  EXPECT_EQ(progress_[1].detail, "ops.json");
  // Index 0 is the opening step, so index 8 belongs to the eighth and last file; 9 is pruning and
  // 10 is done.
  EXPECT_DOUBLE_EQ(progress_[paths.size()].pct, 85);
  EXPECT_EQ(progress_[paths.size() + 1].phase, "pruning");
  EXPECT_EQ(progress_.back().phase, "done");
  EXPECT_EQ(progress_.back().detail, res->file.filename().string());
  EXPECT_TRUE(log_lines_.Has("msg=\"backup complete\" server=srv-1"));
  EXPECT_FALSE(fs::exists(res->file.string() + ".tmp"));
}

TEST_F(BackupTest, LevelNameMapsTheWorldPattern) {
  MakeWorld(server_.Path(), "survival");
  // The commented line must be ignored, and the blanks around the key and the value trimmed, to
  // arrive at "survival".
  PutFile(server_ / "server.properties", "#level-name=commented\nlevel-name = survival \n");
  PutFile(server_ / "world_nether/DIM-1/r.mca", "n");
  Request r = Req();
  // Only a whole first component "world" is mapped: world/region becomes survival/region, while
  // world_nether merely starts with the same letters and stays.
  r.paths = {"world/region", "world_nether"};
  auto res = engine_.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->manifest.world_dir, "survival");
  std::vector<std::string> paths;
  for (const auto& f : res->manifest.files) paths.push_back(f.path);
  EXPECT_THAT(paths, ElementsAre("survival/region/r.0.0.mca", "survival/region/r.0.1.mca",
                                 "survival/region/r.0.2.mca", "world_nether/DIM-1/r.mca"));
}

// Values that could not serve as a plain directory name (a parent path, an empty value, one with a
// colon) fall back to "world" without an error, as a missing file does. With duplicate keys the
// first wins.
TEST(WorldDir, ResolvesLevelNameSafely) {
  struct Case {
    std::optional<std::string> props;
    std::string want;
  } cases[] = {
      {std::nullopt, "world"},
      {"level-name=survival\n", "survival"},
      {"level-name=../outside\n", "world"},
      {"level-name=\n", "world"},
      {"level-name=a:b\n", "world"},
      {"# level-name=x\n!level-name=y\nmotd=z\n", "world"},
      {"level-name=first\nlevel-name=second\n", "first"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.props) PutFile(d / "server.properties", *c.props);
    auto got = ResolveWorldDir(d.Path());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.props.value_or("(none)");
  }
  TempDir d;
  // A single line of 70,000 characters is reported as an error; here there is no fallback to
  // "world".
  PutFile(d / "server.properties", std::string(70000, 'x') + "\n");
  EXPECT_FALSE(ResolveWorldDir(d.Path()).ok());
}

TEST(Selection, ExclusionsGlobsAndMapping) {
  // session.lock is left out even with an empty exclusion list.
  EXPECT_TRUE(internal::Excluded("world/session.lock", {}));
  // A pattern without an inner slash matches a component at any depth, so "logs" catches a/logs
  // and "logs/" catches a file below logs.
  EXPECT_TRUE(internal::Excluded("a/logs", {"logs"}));
  EXPECT_TRUE(internal::Excluded("logs/x.log", {"logs/"}));
  EXPECT_TRUE(internal::Excluded("world/x.tmp", {"*.tmp"}));
  // A malformed exclusion matches nothing and raises no error; a malformed selection pattern,
  // checked further down, fails the whole collection.
  EXPECT_FALSE(internal::Excluded("world/x.dat", {"*.tmp", "[bad"}));
  // Backslashes become slashes and the trailing separator is dropped before the first component is
  // mapped.
  EXPECT_EQ(internal::MapWorldPath("world\\region\\", "survival"), "survival/region");
  EXPECT_EQ(internal::MapWorldPath("world_nether", "survival"), "world_nether");
  EXPECT_FALSE(internal::GlobMatch("[a-", "a").ok());
  EXPECT_TRUE(*internal::GlobMatch("r.[0-9].*", "r.3.mca"));
  EXPECT_FALSE(*internal::GlobMatch("*", "a/b"));
  TempDir d;
  PutFile(d / "a/x1.dat", "1");
  PutFile(d / "a/x2.dat", "2");
  PutFile(d / "b/x3.dat", "3");
  EXPECT_THAT(*internal::Glob(d.Path(), "*/x?.dat"), ElementsAre("a/x1.dat", "a/x2.dat", "b/x3.dat"));
#if !defined(_WIN32)
  // (MinGW's std::filesystem cannot make links.)
  fs::create_symlink("/etc", d / "a/link");
#endif
  // Directory a already yields both files, so naming a/x1.dat again adds no duplicate. A pattern
  // without matches is no error, and the symbolic link, where one was made, is not collected.
  auto files = internal::CollectFiles(d.Path(), "world", {"a", "a/x1.dat", "nothing*"}, {});
  ASSERT_TRUE(files.ok());
  EXPECT_THAT(*files, ElementsAre("a/x1.dat", "a/x2.dat"));
  auto bad = internal::CollectFiles(d.Path(), "world", {"a/[x"}, {});
  EXPECT_EQ(bad.error().message(), "bad glob \"a/[x\": syntax error in pattern");
  // Dots at both ends go, the space becomes a dash, and the slash together with the accented
  // letter leaves a single dash. An id with nothing left becomes "server".
  EXPECT_EQ(internal::SanitizeId("..my server/é.."), "my-server-");
  EXPECT_EQ(internal::SanitizeId("..."), "server");
}

TEST_F(BackupTest, NothingToBackUpCreatesNoDirectory) {
  // The properties file alone is not enough: the default selection covers only the world
  // directory, which does not exist here.
  PutFile(server_ / "server.properties", "");
  auto res = engine_.BackupServer(Context(), Req());
  EXPECT_EQ(res.error().message(),
            "backup: nothing to back up under " + server_.Path().string() + " (no world yet?)");
  EXPECT_FALSE(fs::exists(backups_ / "srv-1"));
  EXPECT_EQ(engine_.BackupServer(Context(), Request{}).error().message(),
            "backup: server id and dir are required");
}

TEST_F(BackupTest, SameSecondGetsSuffixAndRetentionKeepsVerifiedOnes) {
  MakeWorld(server_.Path());
  auto a = engine_.BackupServer(Context(), Req());
  auto b = engine_.BackupServer(Context(), Req());
  ASSERT_TRUE(a.ok() && b.ok());
  // Dropping the last four characters removes ".zip", so the suffix is expected between the stamp
  // and the extension.
  EXPECT_EQ(b->file.string(), a->file.string().substr(0, a->file.string().size() - 4) + "-2.zip");
  // Six archives with the default retention: the oldest by name (the "-2"
  // one sorts first) goes with its sidecar.
  std::vector<fs::path> made = {a->file, b->file};
  for (int i = 0; i < 4; ++i) {
    // Each step gives the next archive a stamp of its own. The four made here bring the total to
    // six, one over the default limit of five.
    clock_.t += 1s;
    made.push_back(engine_.BackupServer(Context(), Req())->file);
  }
  // A dash sorts before a dot, so the "-2" archive, though written second, lands at made[0] and
  // the first one at made[1].
  std::sort(made.begin(), made.end());
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_FALSE(fs::exists(internal::SidecarPath(made[0])));
  EXPECT_TRUE(log_lines_.Has("backup: pruned by retention"));
  auto list = engine_.List("srv-1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].file, made.back().filename().string());
  EXPECT_EQ((*list)[0].consistency, "stopped");
  EXPECT_EQ((*list)[0].file_count, 6);
  EXPECT_EQ((*list)[0].created_at, clock_.t);
  // Damage the sidecars of the four newer ones: they no longer count, so
  // the oldest good one is kept when the next backup is pruned.
  for (size_t i = 2; i < made.size(); ++i) PutFile(internal::SidecarPath(made[i]), "{");
  clock_.t += 1s;
  auto c = engine_.BackupServer(Context(), Req());
  ASSERT_TRUE(c.ok());
  // Only this archive and the new one still have good sidecars, fewer than the limit of five, so
  // nothing old may go.
  EXPECT_TRUE(fs::exists(made[1]));
  auto list2 = engine_.List("srv-1");
  // Five archives survived the first pruning and one was added; those with damaged sidecars are
  // still listed.
  EXPECT_EQ(list2->size(), 6u);
  EXPECT_EQ((*list2)[1].consistency, "");  // unreadable sidecar: file time only
  // KeepLast 1: only the new one stays, and it is never deleted.
  engine_.keep_last = 1;
  clock_.t += 1s;
  auto d = engine_.BackupServer(Context(), Req());
  // The new archive alone fills a limit of one, so all older ones go, including those with damaged
  // sidecars.
  EXPECT_THAT(*internal::ListArchives(backups_ / "srv-1"), ElementsAre(d->file));
  // A server without a backup directory gives an empty list, not an error.
  EXPECT_TRUE(engine_.List("nobody")->empty());
}

TEST(RetentionTiers, KeepsTheTiersAndTheNewestVerified) {
  const SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
  // Archives every six hours for six weeks, oldest first.
  std::vector<RetainedArchive> all;
  // Six weeks are 1008 hours, so this makes 169 archives, each named by its age in hours.
  for (int h = 6 * 7 * 24; h >= 0; h -= 6) {
    all.push_back({fs::path("a-" + std::to_string(h)), now - std::chrono::hours(h), true});
  }
  // With the default tiers 13 of the 169 stay. a-24 is no longer younger than 24 hours but is the
  // newest of day 1; in the same way a-168 is the newest of week 1.
  const std::vector<fs::path> gone = PrunableByTiers(all, now, RetentionTiers{});
  std::set<std::string> kept;
  for (const auto& a : all) kept.insert(a.file.string());
  for (const auto& g : gone) kept.erase(g.string());
  // The last 24 hours whole (0, 6, 12, 18), then one a day back to day 6
  // (the newest of each 24-hour step), then one a week for weeks 1 to 3
  // (week 0 is covered by the days); nothing older.
  EXPECT_EQ(kept, (std::set<std::string>{"a-0", "a-6", "a-12", "a-18", "a-24", "a-48", "a-72", "a-96",
                                         "a-120", "a-144", "a-168", "a-336", "a-504"}));
  // Oldest first.
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.front(), fs::path("a-1008"));

  // The newest archive that checks out is kept however old; unverified
  // newer ones do not count.
  std::vector<RetainedArchive> old = {{"v", now - std::chrono::hours(24 * 60), true},
                                      {"x", now - std::chrono::hours(24 * 50), false}};
  // At 60 and 50 days both are past the four weekly steps, so only the rule for the newest
  // verified archive can hold one of them.
  EXPECT_THAT(PrunableByTiers(old, now, RetentionTiers{}), ElementsAre(fs::path("x")));
  // No tiers at all: only that one stays.
  EXPECT_THAT(PrunableByTiers(all, now, RetentionTiers{std::chrono::hours(0), 0, 0}).size(), all.size() - 1);
}

TEST_F(BackupTest, TieredRetentionPrunesOldArchivesButTheNewestVerified) {
  MakeWorld(server_.Path());
  // With no daily or weekly tier, an archive older than one hour stays only if it is the newest
  // verified one.
  engine_.tiers = RetentionTiers{std::chrono::hours(1), 0, 0};
  auto a = engine_.BackupServer(Context(), Req());
  ASSERT_TRUE(a.ok());
  clock_.t += 30min;
  auto b = engine_.BackupServer(Context(), Req());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(fs::exists(a->file));  // within the hour
  // Both out of the hour: the next one stays (it is the newest verified),
  // the older ones go with their sidecars.
  clock_.t += 2h;
  PutFile(server_.Path() / "world/level.dat", "changed");
  auto c = engine_.BackupServer(Context(), Req());
  ASSERT_TRUE(c.ok());
  // At this point a is 2.5 hours old, b is 2 hours old and c is new.
  EXPECT_THAT(*internal::ListArchives(backups_ / "srv-1"), ElementsAre(c->file));
  EXPECT_FALSE(fs::exists(internal::SidecarPath(a->file)));
  // No tier at all keeps the newest verified archive all the same.
  engine_.tiers = RetentionTiers{std::chrono::hours(0), 0, 0};
  clock_.t += 1s;
  auto d = engine_.BackupServer(Context(), Req());
  ASSERT_TRUE(d.ok());
  EXPECT_THAT(*internal::ListArchives(backups_ / "srv-1"), ElementsAre(d->file));
}

TEST_F(BackupTest, UnchangedWorldIsSkippedAndAChangedOneIsNot) {
  MakeWorld(server_.Path());
  Request req = Req();
  req.skip_unchanged = true;
  auto first = engine_.BackupServer(Context(), req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The clock moves so that an archive written by mistake would get a new name and not hide behind
  // a suffix.
  clock_.t += 1h;
  auto again = engine_.BackupServer(Context(), req);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kErrUnchanged));
  EXPECT_EQ(again.error().message(), "backup: nothing changed since " + first->file.filename().string());
  // The same sizes but other bytes: the hashes tell.
  std::string region = FileText(server_.Path() / "world/region/r.0.0.mca");
  // XOR with a nonzero value always changes the byte while the length stays the same, so a
  // comparison of sizes alone would miss it. The region file must hold more than 100 bytes.
  region[100] = static_cast<char>(region[100] ^ 0x55);
  PutFile(server_.Path() / "world/region/r.0.0.mca", region);
  auto changed = engine_.BackupServer(Context(), req);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  // A new file changes the set.
  clock_.t += 1h;
  PutFile(server_.Path() / "world/data/new.dat", "x");
  EXPECT_TRUE(engine_.BackupServer(Context(), req).ok());
  // Without the flag the same world is archived again.
  clock_.t += 1h;
  EXPECT_TRUE(engine_.BackupServer(Context(), Req()).ok());
  // The first, the changed, the extended and the unflagged run each left an archive and the
  // skipped one did not. Four is below the default limit of five, so retention does not disturb
  // the count.
  EXPECT_EQ(internal::ListArchives(backups_ / "srv-1")->size(), 4u);
}

TEST_F(BackupTest, LowDiskIsRefusedBeforeAnythingIsWritten) {
  MakeWorld(server_.Path());
  // The cast comes before the shift because a 32-bit int cannot hold the result.
  engine_.min_free_bytes = uint64_t{1} << 60;  // more than any disk has
  auto r = engine_.BackupServer(Context(), Req());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrLowDisk));
  EXPECT_THAT(r.error().message(), HasSubstr("backup: not enough free disk space on "));
  EXPECT_THAT(r.error().message(), HasSubstr("must stay free (backup_min_free_gb)"));
  EXPECT_TRUE(internal::ListArchives(backups_ / "srv-1")->empty());
  // One byte keeps the check switched on but lets it pass.
  engine_.min_free_bytes = 1;
  EXPECT_TRUE(engine_.BackupServer(Context(), Req()).ok());
}

TEST_F(BackupTest, FailedWriteLeavesNoArchive) {
  MakeWorld(server_.Path());
  // A directory in the way of the temporary file.
  fs::create_directories(backups_ / "srv-1" /
                         ("world-" + internal::StampLocal(clock_.t) + ".zip.tmp" + "/x"));
  // The blocked name is the one this run picks, because the clock has not moved since the stamp
  // was taken. The directory has a child, so a plain remove cannot clear it out of the way.
  auto res = engine_.BackupServer(Context(), Req());
  EXPECT_THAT(res.error().message(), HasSubstr("backup: create archive: "));
  EXPECT_TRUE(internal::ListArchives(backups_ / "srv-1")->empty());
}

TEST_F(BackupTest, StabilityWaitShipsCrashConsistentWhenFilesNeverSettle) {
  MakeWorld(server_.Path());
  int sleeps = 0;
  // The wait is replaced by a write: level.dat becomes one, two, then three characters long, so
  // each look at the files finds a different size and the three attempts run out.
  engine_.sleep = [&](const Context&, std::chrono::nanoseconds d) {
    // stability_retry_wait is 0 in the fixture, which stands for the default of 30 seconds.
    EXPECT_EQ(d, 30s);
    PutFile(server_ / "world/level.dat", std::string(static_cast<size_t>(++sleeps), 'x'));
    return Error();
  };
  Request r = Req();
  r.running = true;
  auto res = engine_.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(res->manifest.consistency, "crash_consistent");
  EXPECT_TRUE(log_lines_.Has("backup: target set still changing, retrying\" attempt=3"));
  EXPECT_TRUE(log_lines_.Has("target set never went quiet; shipping crash-consistent"));
  EXPECT_EQ(progress_[0].detail, "no quiesce path: stability-checked copy");
  // Files that settle after one wait.
  sleeps = 0;
  // This wait changes nothing, so the looks before and after it agree and the backup goes ahead
  // after a single sleep.
  engine_.sleep = [&](const Context&, std::chrono::nanoseconds) {
    ++sleeps;
    return Error();
  };
  clock_.t += 1s;
  ASSERT_TRUE(engine_.BackupServer(Context(), r).ok());
  EXPECT_EQ(sleeps, 1);
}

// --- Quiesce ------------------------------------------------------------------

struct RecordingSender : CommandSender {
  // A resume may come from the hard-timer thread while the backup runs, so the record is locked.
  std::mutex mu;
  std::vector<std::string> sent;
  std::string fail_on;
  Error SendCommand(const std::string& c) override {
    std::lock_guard lock(mu);
    // The command is recorded before the failure is decided, so sent also holds commands that
    // failed.
    sent.push_back(c);
    if (c == fail_on) return Error("pipe closed");
    return {};
  }
};

// Answers only when its context ends (or at once for a test that says so).
struct DeadlineWatcher : ConsoleWatcher {
  // Time left on the context when WaitFor was called; it lets a test check the deadline the engine
  // set.
  std::optional<Context::Clock::duration> seen;
  Error WaitFor(const Context& ctx, const RE2&) override {
    seen = ctx.Remaining();
    // Reports the deadline at once, so the timeout path is tested without spending the minute.
    return kErrDeadlineExceeded;
  }
};

TEST_F(BackupTest, FlushThatNeverCompletesResumesAndFails) {
  MakeWorld(server_.Path());
  RecordingSender sender;
  DeadlineWatcher watcher;
  Request r = Req();
  r.running = true;
  r.quiesce = MinecraftQuiesce();
  r.commands = &sender;
  r.console = &watcher;
  auto res = engine_.BackupServer(Context(), r);
  EXPECT_EQ(
      res.error().message(),
      "backup: world flush did not complete within 1m0s (waiting for \"Saved the (game|world)\"): context "
      "deadline exceeded; saves resumed, nothing was backed up");
  EXPECT_TRUE(res.error().Is(kErrDeadlineExceeded));
  ASSERT_TRUE(watcher.seen.has_value());
  // max_flush_wait was left at its default of 60 seconds. The bound is a little lower because some
  // time passes between setting the deadline and the call.
  EXPECT_GT(*watcher.seen, 59s);
  // Saving is switched on again, exactly once, although the flush failed; the marker checked next
  // must be gone because that resume worked.
  EXPECT_THAT(sender.sent, ElementsAre("save-off", "save-all flush", "save-on"));
  EXPECT_FALSE(fs::exists(backups_ / "srv-1/quiesce-active.json"));
  EXPECT_TRUE(internal::ListArchives(backups_ / "srv-1")->empty());
}

// Each step supplies what the one before lacked, so the run gets further every time: no sender, no
// console, a failing pause, and at last a failing resume.
TEST_F(BackupTest, QuiesceErrorsAndFailedResumeKeepsMarker) {
  MakeWorld(server_.Path());
  Request r = Req();
  r.running = true;
  r.quiesce = MinecraftQuiesce();
  EXPECT_THAT(engine_.BackupServer(Context(), r).error().message(),
              HasSubstr("no command channel is available; restart the server"));
  RecordingSender sender;
  r.commands = &sender;
  EXPECT_EQ(engine_.BackupServer(Context(), r).error().message(),
            "backup: recipe expects flushed signal \"Saved the (game|world)\" but no console is attached");
  sender.fail_on = "save-off";
  EXPECT_EQ(engine_.BackupServer(Context(), r).error().message(), "backup: pause (save-off): pipe closed");
  // A resume that fails leaves the marker as the trace.
  sender.fail_on = "save-on";
  // Without a signal to wait for, no console is needed, and the run can reach the resume.
  r.quiesce->flushed_signal = nullptr;
  auto res = engine_.BackupServer(Context(), r);
  // The failed resume does not fail the backup, since the archive is complete; the log line and
  // the marker file carry the trouble.
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(log_lines_.Has("backup: RESUME COMMAND FAILED; world saves may still be paused"));
  auto marker = nlohmann::json::parse(FileText(backups_ / "srv-1/quiesce-active.json"));
  EXPECT_EQ(marker["server"], "srv-1");
  EXPECT_EQ(marker["resume"], "save-on");
}

TEST_F(BackupTest, HardTimerResumesOnceWhileTheCopyGoesOn) {
  MakeWorld(server_.Path());
  RecordingSender sender;
  std::function<void()> fire;
  std::chrono::nanoseconds armed{};
  bool canceled = false;
  // Keeps the callback instead of starting a timer, so the test chooses the moment it fires. The
  // returned cancel function only notes that it was called.
  engine_.after_func = [&](std::chrono::nanoseconds d, std::function<void()> fn) {
    armed = d;
    fire = std::move(fn);
    return std::function<void()>([&] { canceled = true; });
  };
  // This replaces the fixture's hook, so it has to fill progress_ itself.
  engine_.on_progress = [&](const Progress& p) {
    progress_.push_back(p);
    // The opening step stands at 20, so the callback fires on the first file's step, in the middle
    // of the copy. The exchange empties fire before the call, which keeps later steps from firing
    // it again.
    if (p.phase == "copying" && p.pct > 20 && fire) std::exchange(fire, nullptr)();
  };
  Request r = Req();
  r.running = true;
  r.quiesce = MinecraftQuiesce();
  r.quiesce->flushed_signal = nullptr;
  r.commands = &sender;
  auto res = engine_.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok());
  // quiesce_hard_timeout is 0 in the fixture, which stands for the default of 5 minutes.
  EXPECT_EQ(armed, 5min);
  EXPECT_TRUE(canceled);
  EXPECT_EQ(res->manifest.consistency, "quiesced");
  // Both the timer and the normal end of the copy lead to a resume, but save-on must be sent only
  // once.
  EXPECT_THAT(sender.sent, ElementsAre("save-off", "save-all flush", "save-on"));
  EXPECT_TRUE(log_lines_.Has("backup: quiesce hard timer fired; resuming saves\" server=srv-1"));
  EXPECT_EQ(progress_.front().phase, "quiescing");
  // The last three steps are resuming, pruning and done, so resuming is reported even though the
  // timer had already sent the command.
  EXPECT_EQ(progress_[progress_.size() - 3].phase, "resuming");
}

}  // namespace
}  // namespace hv::backup
