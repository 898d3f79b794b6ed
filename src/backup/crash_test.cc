// Crash consistency: a backup or a restore killed with SIGKILL at seeded
// random moments never damages the live world, never leaves a listed
// archive that does not verify, and an interrupted restore is rolled back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "backuptest/world.h"
#include "core/file.h"

// Spawns a helper process that runs a real backup or restore, kills it at random moments, and
// compares the directory trees and archives left on disk with known good states. Each test first
// lets one helper run finish to measure its duration, then spreads kRuns kill times over that
// span. RunAndKill does the process work, LiveTree and TreeHash give comparable snapshots, and
// ExpectEveryListedArchiveVerifies checks the archives at the end. The recovery step runs in the
// test process through the engine's own API.
extern char** environ;

namespace hv::backup {
namespace {

namespace fs = std::filesystem;
using backuptest::TempDir;
using backuptest::TreeHash;
using namespace std::chrono_literals;

// Both tests demand more than kRuns / 3 real kills, so with 24 runs at least 9 must hit a live
// process.
constexpr int kRuns = 24;

// Starts the helper, kills it after `delay` (if still running); true when
// it was killed rather than finished.
bool RunAndKill(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  // argv[0] is the helper's own path. The char pointers below point into these strings, so `all`
  // must not grow or go away before the spawn.
  std::vector<std::string> all = {HV_CRASH_HELPER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, HV_CRASH_HELPER, nullptr, nullptr, argv.data(), environ), 0);
  const auto until = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // A helper that finishes before the delay must have exited with 0; a failing helper is a test
    // failure, not a missed kill.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      return false;
    }
    std::this_thread::sleep_for(200us);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The helper may finish between the last poll and the kill. The pid is still unreaped then, so
  // the signal reaches nobody else, and the status reports a normal exit, which counts as not
  // killed.
  return WIFSIGNALED(status);
}

// A world big enough that a backup takes a while.
void MakeBigWorld(const fs::path& server, uint32_t seed) {
  // Adds 12 files of 1 MiB random bytes and 12 of 200000 repeated characters. The random seeds are
  // seed * 100 + i, so seed 1 uses 100 to 111 and seed 2 uses 200 to 211, and the two worlds share
  // no region seed.
  backuptest::MakeWorld(server, "world", seed);
  for (int i = 0; i < 12; ++i) {
    backuptest::PutFile(server / "world/region" / ("r.1." + std::to_string(i) + ".mca"),
                        backuptest::RandomBytes(1 << 20, seed * 100 + static_cast<uint32_t>(i)));
    backuptest::PutFile(server / "world/data" / ("d" + std::to_string(i) + ".json"),
                        std::string(200000, static_cast<char>('a' + i)));
  }
}

std::map<std::string, std::string> LiveTree(const fs::path& server) {
  auto t = TreeHash(server);
  // rfind with position 0 is a prefix test. Undo data of a restore is left out, so that only the
  // server's own files decide whether two trees are equal.
  std::erase_if(t, [](const auto& kv) { return kv.first.rfind(".restore-undo", 0) == 0; });
  return t;
}

void ExpectEveryListedArchiveVerifies(const fs::path& dir) {
  const auto archives = internal::ListArchives(dir);
  ASSERT_TRUE(archives.ok());
  for (const fs::path& a : *archives) {
    // A missing sidecar is read as an empty object, so it ends in a failed check below and is not
    // skipped.
    auto side = ParseManifest(ReadFile(internal::SidecarPath(a)).value_or("{}"));
    ASSERT_TRUE(side.ok()) << a;
    EXPECT_EQ(side->archive_sha256, FileDigestHex(a, DigestAlgo::kSha256).value_or("")) << a;
    EXPECT_EQ(backuptest::Shell("python3 " + backuptest::FixtureDir() + "/check_archive.py " + a.string() +
                                " " + internal::SidecarPath(a).string() + " >/dev/null"),
              0)
        << a;
  }
}

TEST(Crash, KilledBackupsLeaveOnlyCompleteArchives) {
  TempDir server;
  TempDir backups;
  MakeBigWorld(server.Path(), 1);
  const auto before = TreeHash(server.Path());
  // How long one backup takes here, to spread the kills over it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(RunAndKill({"backup", backups.Path().string(), server.Path().string(), "s"}, 60s));
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(17);
  int killed = 0;
  for (int i = 0; i < kRuns; ++i) {
    // The upper bound is 110% of the measured time: if one backup took 500 ms, delays run from 0
    // to 550 ms, so kills also land near the commit and a few runs may finish.
    std::uniform_int_distribution<int64_t> d(0, took.count() * 11 / 10);
    killed += RunAndKill({"backup", backups.Path().string(), server.Path().string(), "s"},
                         std::chrono::microseconds(d(rng)));
    EXPECT_EQ(TreeHash(server.Path()), before) << "run " << i;
  }
  EXPECT_GT(killed, kRuns / 3);
  ExpectEveryListedArchiveVerifies(backups / "s");
  // The next backup clears what the killed ones left half-written.
  Engine engine;
  engine.dir = backups.Path();
  // Same limit as in the helper, high enough that retention removes none of the archives made
  // here.
  engine.keep_last = 1000;
  Request r;
  r.server_id = "s";
  r.server_dir = server.Path().string();
  ASSERT_TRUE(engine.BackupServer(Context(), r).ok());
  for (auto& e : fs::directory_iterator(backups / "s")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST(Crash, KilledRestoresAreRolledBackOrComplete) {
  TempDir server;
  TempDir backups;
  TempDir pristine;
  MakeBigWorld(server.Path(), 1);
  Engine engine;
  engine.dir = backups.Path();
  Request r;
  r.server_id = "s";
  r.server_dir = server.Path().string();
  r.paths = {"world", "ops.json"};
  auto res = engine.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok());
  const std::string file = res->file.filename().string();
  // State B is live; a finished restore gives state A.
  fs::remove_all(server.Path());
  MakeBigWorld(server.Path(), 2);
  backuptest::PutFile(server / "world/only-in-b.dat", "b");
  fs::copy(server.Path(), pristine.Path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const auto state_b = LiveTree(server.Path());
  ASSERT_FALSE(engine.RestoreBackup(Context(), "s", server.Path().string(), file, [] { return false; }));
  // Measured after a full restore over B, not taken from the first tree: the archive holds only
  // the requested paths, and whatever lies outside them stays as B had it.
  const auto state_a = LiveTree(server.Path());
  ASSERT_NE(state_a, state_b);
  // Each run must start from B, because a finished run leaves A behind and would make the
  // comparison below meaningless.
  auto reset = [&] {
    fs::remove_all(server.Path());
    fs::copy(pristine.Path(), server.Path(), fs::copy_options::recursive);
  };
  reset();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(RunAndKill({"restore", backups.Path().string(), server.Path().string(), "s", file}, 60s));
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(71);
  int killed = 0;
  int rolled_back = 0;
  for (int i = 0; i < kRuns; ++i) {
    reset();
    std::uniform_int_distribution<int64_t> d(0, took.count() * 11 / 10);
    killed += RunAndKill({"restore", backups.Path().string(), server.Path().string(), "s", file},
                         std::chrono::microseconds(d(rng)));
    // Runs after finished restores too, so recovery must also leave a completed state A alone.
    ASSERT_FALSE(RecoverInterruptedRestore(server.Path()));
    const auto now = LiveTree(server.Path());
    EXPECT_TRUE(now == state_a || now == state_b) << "run " << i;
    // A run that ends in B was either undone or killed before it changed anything; both count
    // here.
    rolled_back += now == state_b;
  }
  EXPECT_GT(killed, kRuns / 3);
  EXPECT_GT(rolled_back, 0);
  ExpectEveryListedArchiveVerifies(backups / "s");
}

}  // namespace
}  // namespace hv::backup
