// Crash consistency: a backup or a restore killed with SIGKILL at seeded
// random moments never damages the live world, never leaves a listed
// archive that does not verify, and an interrupted restore is rolled back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>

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

// Both tests demand more than kRuns / 3 real kills, so with 24 runs at least 9 must hit a live
// process.
constexpr int kRuns = 24;

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

struct Ran {
  int status = 0;
  std::chrono::microseconds cpu{0};  // user and system time
};

// Runs the helper with `args` in the environment `env` until it ends.
Ran RunHelper(const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<std::string> all = {HV_CRASH_HELPER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  Ran ran;
  EXPECT_EQ(::posix_spawn(&pid, HV_CRASH_HELPER, nullptr, nullptr, argv.data(), envp.data()), 0);
  rusage ru{};
  EXPECT_EQ(::wait4(pid, &ran.status, 0, &ru), pid);
  ran.cpu = std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  return ran;
}

bool Finished(const Ran& ran) { return WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0; }

// The CPU time one whole run of the helper takes.
std::chrono::microseconds CpuOfWholeRun(const std::vector<std::string>& args) {
  const Ran ran = RunHelper(args, Environment());
  EXPECT_TRUE(Finished(ran)) << "status " << ran.status;
  return ran.cpu;
}

// Runs the helper and kills it once it has used `cpu` of CPU time (if it
// has not finished by then); true when it was killed.
bool RunAndKill(const std::vector<std::string>& args, std::chrono::microseconds cpu) {
  std::vector<std::string> env = Environment();
  env.push_back("HV_KILL_AFTER_CPU_US=" + std::to_string(cpu.count()));
  const Ran ran = RunHelper(args, std::move(env));
  if (WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGKILL) return true;
  EXPECT_TRUE(Finished(ran)) << "status " << ran.status;
  return false;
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
  std::erase_if(t, [](const auto& kv) {
    return kv.first.rfind(".restore-undo", 0) == 0 || kv.first.rfind(".restore-displaced-", 0) == 0;
  });
  return t;
}

// What the rolled-back restores set aside: every file below the
// ".restore-displaced-*" folders, by its path inside the folder.
std::multimap<std::string, std::string> DisplacedFiles(const fs::path& server) {
  std::multimap<std::string, std::string> out;
  for (const auto& [rel, what] : TreeHash(server)) {
    if (rel.rfind(".restore-displaced-", 0) != 0 || what == "dir") continue;
    const size_t slash = rel.find('/');
    if (slash != std::string::npos) out.emplace(rel.substr(slash + 1), what);
  }
  return out;
}

// Runs the helper with the interposer that kills it right before its
// `cut_at`-th rename or unlink; true when it was cut, false when it ran to
// its end (with exit status 0).
bool RunCutAt(const std::vector<std::string>& args, int cut_at) {
  std::vector<std::string> env;
  for (std::string& e : Environment()) {
    if (!e.starts_with("ASAN_OPTIONS=")) env.push_back(std::move(e));
  }
  env.push_back(std::string("LD_PRELOAD=") + HV_CUT_PRELOAD);
  env.push_back("HV_CUT_AT=" + std::to_string(cut_at));
  // The interposer comes before the sanitizer's runtime in the load order.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  const Ran ran = RunHelper(args, std::move(env));
  if (WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGKILL) return true;
  EXPECT_TRUE(Finished(ran)) << "cut at " << cut_at << ": status " << ran.status;
  return false;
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
  const std::vector<std::string> args = {"backup", backups.Path().string(), server.Path().string(), "s"};
  // The CPU time of one backup, to spread the kills over it.
  const auto took = CpuOfWholeRun(args);
  std::mt19937 rng(17);
  int killed = 0;
  for (int i = 0; i < kRuns; ++i) {
    std::uniform_int_distribution<int64_t> d(0, took.count() * 11 / 10);
    killed += RunAndKill(args, std::chrono::microseconds(d(rng)));
    EXPECT_EQ(TreeHash(server.Path()), before) << "run " << i;
  }
  EXPECT_GT(killed, kRuns / 3);
  ExpectEveryListedArchiveVerifies(backups / "s");
  // The next backup clears what the killed ones left half-written.
  Engine engine;
  engine.dir = backups.Path();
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
  const auto state_a = LiveTree(server.Path());
  ASSERT_NE(state_a, state_b);
  auto reset = [&] {
    fs::remove_all(server.Path());
    fs::copy(pristine.Path(), server.Path(), fs::copy_options::recursive);
  };
  reset();
  const std::vector<std::string> args = {"restore", backups.Path().string(), server.Path().string(), "s",
                                         file};
  const auto took = CpuOfWholeRun(args);
  std::mt19937 rng(71);
  int killed = 0;
  int rolled_back = 0;
  for (int i = 0; i < kRuns; ++i) {
    reset();
    std::uniform_int_distribution<int64_t> d(0, took.count() * 11 / 10);
    killed += RunAndKill(args, std::chrono::microseconds(d(rng)));
    ASSERT_FALSE(RecoverInterruptedRestore(server.Path(), log::Logger()));
    const auto now = LiveTree(server.Path());
    EXPECT_TRUE(now == state_a || now == state_b) << "run " << i;
    rolled_back += now == state_b;
  }
  EXPECT_GT(killed, kRuns / 3);
  EXPECT_GT(rolled_back, 0);
  ExpectEveryListedArchiveVerifies(backups / "s");
}

}  // namespace
}  // namespace hv::backup

namespace hv::backup {
namespace {

// A restore cut right before each of its steps that change the disk (the
// journal, each item moved aside, each item moved in, the journal's
// removal), then the recovery a mount runs: the live server is exactly the
// previous one or exactly the restored one, whatever the restore had put in
// place is kept in a displaced folder (nothing is deleted), and no journal,
// staging directory or half-written journal is left.
TEST(Crash, RestoreCutAtEveryStepIsRolledBackWithoutLoss) {
  TempDir server;
  TempDir backups;
  TempDir pristine;
  // State A, archived: world, server.properties and ops.json.
  backuptest::MakeWorld(server.Path(), "world", 1);
  Engine engine;
  engine.dir = backups.Path();
  Request r;
  r.server_id = "s";
  r.server_dir = server.Path().string();
  r.paths = {"world", "server.properties", "ops.json"};
  auto res = engine.BackupServer(Context(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  const std::string file = res->file.filename().string();
  std::map<std::string, std::string> archived;  // path -> content of A
  for (const FileEntry& f : res->manifest.files) archived[f.path] = "file " + f.sha256;
  // State B is live: another world and properties, no ops.json (the
  // restore adds it), and a mods folder the archive does not hold.
  fs::remove_all(server.Path());
  backuptest::MakeWorld(server.Path(), "world", 2);
  fs::remove(server / "ops.json");
  backuptest::PutFile(server / "mods/keep.jar", "mine");
  fs::copy(server.Path(), pristine.Path(), fs::copy_options::recursive);
  const auto state_b = LiveTree(server.Path());

  const std::vector<std::string> args = {"restore", backups.Path().string(), server.Path().string(), "s",
                                         file};
  int cuts = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("cut at step " + std::to_string(k));
    fs::remove_all(server.Path());
    fs::copy(pristine.Path(), server.Path(), fs::copy_options::recursive);
    if (!RunCutAt(args, k)) break;
    ++cuts;
    // A server run on the half-restored world (as an agent without the
    // roll back at mount allowed) saves into it: that save is kept too.
    bool played = false;
    for (const auto& e : fs::directory_iterator(server / ".restore-undo")) {
      if (e.path().extension() == ".staging") continue;
      if (fs::exists(e.path() / "world") && fs::exists(server / "world")) {
        backuptest::PutFile(server / "world/played.dat", "progress");
        played = true;
      }
    }
    ASSERT_FALSE(RecoverInterruptedRestore(server.Path(), log::Logger()));
    EXPECT_EQ(LiveTree(server.Path()), state_b);
    bool played_kept = false;
    for (const auto& [path, what] : DisplacedFiles(server.Path())) {
      if (path == "world/played.dat") {
        played_kept = true;
        continue;
      }
      auto it = archived.find(path);
      ASSERT_NE(it, archived.end()) << path << " was displaced but never restored";
      EXPECT_EQ(what, it->second) << path;
    }
    EXPECT_EQ(played_kept, played);
    for (const auto& e : fs::directory_iterator(server / ".restore-undo")) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".pending.json"), std::string::npos) << name;
      EXPECT_FALSE(name.ends_with(".staging")) << name;
    }
    // A second recovery finds nothing to do.
    ASSERT_FALSE(RecoverInterruptedRestore(server.Path(), log::Logger()));
    EXPECT_EQ(LiveTree(server.Path()), state_b);
  }
  // The journal, world and server.properties aside, world,
  // server.properties and ops.json in, the journal removed.
  EXPECT_GE(cuts, 7);
  // Run whole, the restore gives state A with mods kept.
  auto restored = LiveTree(server.Path());
  EXPECT_EQ(restored.count("mods/keep.jar"), 1u);
  for (const auto& [path, what] : archived) EXPECT_EQ(restored[path], what) << path;
}

}  // namespace
}  // namespace hv::backup
