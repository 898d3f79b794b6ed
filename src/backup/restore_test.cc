#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "backup/backup.h"
#include "backup/internal/steps.h"
#include "backuptest/world.h"

namespace hv::backup {
namespace {

namespace fs = std::filesystem;
using backuptest::FileText;
using backuptest::FixtureDir;
using backuptest::HostPath;
using backuptest::HostToolsReachable;
using backuptest::MakeWorld;
using backuptest::PutFile;
using backuptest::Shell;
using backuptest::TempDir;
using backuptest::TreeHash;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers the restore's question whether the server is running. False lets it go ahead; a
// predicate returning true makes RestoreBackup return kErrServerRunning.
const std::function<bool()> kStopped = [] { return false; };

class RestoreTest : public ::testing::Test {
 protected:
  // The callback captures this and appends to progress_, so a test that assigns its own
  // on_progress stops the recording.
  RestoreTest() {
    engine_.dir = backups_.Path();
    engine_.on_progress = [this](const Progress& p) { progress_.push_back(p); };
  }
  // A backup of the current world; returns the archive's base name.
  std::string Backup() {
    Request r;
    r.server_id = "srv";
    r.server_dir = server_.Path().string();
    // Just these items go into the archive. Anything else in the server directory, such as mods,
    // is outside what a restore replaces.
    r.paths = {"world", "server.properties", "ops.json"};
    auto res = engine_.BackupServer(Context(), r);
    EXPECT_TRUE(res.ok()) << res.error().message();
    // After a failed backup the result holds no value to read, so the empty name is returned. A
    // restore refuses that name as invalid.
    return res.ok() ? res->file.filename().string() : "";
  }
  // The returned Error converts to true on failure, so ASSERT_FALSE(Restore(...)) means the
  // restore succeeded.
  Error Restore(const std::string& file) {
    return engine_.RestoreBackup(Context(), "srv", server_.Path().string(), file, kStopped);
  }
  // Archives are grouped by server id, which is why tests that skip Backup() create the "srv"
  // directory first.
  fs::path Archive(const std::string& file) { return backups_ / "srv" / file; }

  TempDir server_;
  TempDir backups_;
  Engine engine_;
  // Collects messages from the backup as well as from the restore, so assertions on a restore
  // count back from the end.
  std::vector<Progress> progress_;
};

TEST_F(RestoreTest, RoundTripMovesOnlyArchivedItemsAside) {
  MakeWorld(server_.Path(), "world", 1);
  const auto saved = TreeHash(server_.Path());
  const std::string file = Backup();
  // Change the world, add a mods directory the archive does not hold.
  MakeWorld(server_.Path(), "world", 2);
  // Absent from the backup, this file has to vanish: a restore replaces the whole world directory
  // and does not merge into it.
  PutFile(server_ / "world/new-since-backup.dat", "new");
  PutFile(server_ / "mods/a.jar", "mod");
  const auto changed = TreeHash(server_.Path());
  ASSERT_FALSE(Restore(file)) << Restore(file).message();
  auto now = TreeHash(server_.Path());
  // The restored items equal the backup (session.lock was never archived);
  // mods is untouched; the previous items sit in the undo directory.
  EXPECT_EQ(now["world/level.dat"], saved.at("world/level.dat"));
  EXPECT_EQ(now["world/region/r.0.1.mca"], saved.at("world/region/r.0.1.mca"));
  EXPECT_FALSE(now.count("world/new-since-backup.dat"));
  EXPECT_FALSE(now.count("world/session.lock"));
  EXPECT_EQ(now["mods/a.jar"], changed.at("mods/a.jar"));
  std::vector<fs::path> undo;
  for (auto& e : fs::directory_iterator(server_ / ".restore-undo")) undo.push_back(e.path());
  // The restore journal is kept in this same directory as a .pending.json file, so a single entry
  // also shows that none was left after success.
  ASSERT_EQ(undo.size(), 1u);
  std::map<std::string, std::string> old_world;
  for (auto& [k, v] : changed) {
    // Strips the six characters of "world/", so "world/level.dat" becomes "level.dat" and the keys
    // line up with a tree hashed from inside the undo copy.
    if (k.rfind("world/", 0) == 0) old_world[k.substr(6)] = v;
  }
  EXPECT_EQ(TreeHash(undo[0] / "world"), old_world);
  EXPECT_TRUE(fs::exists(undo[0] / "ops.json"));
  EXPECT_TRUE(fs::exists(undo[0] / "server.properties"));
  EXPECT_FALSE(fs::exists(undo[0] / "mods"));
  // Keeps the unsigned size() - 4 below from wrapping round. The message between "unpacking" and
  // "restored" is deliberately left unasserted.
  ASSERT_GE(progress_.size(), 4u);
  EXPECT_EQ(progress_[progress_.size() - 4].detail, "moving the current world aside");
  EXPECT_EQ(progress_[progress_.size() - 3].detail, "unpacking " + file);
  EXPECT_EQ(progress_.back().phase, "restored");
  // A second restore in the same second gets an undo directory of its own.
  ASSERT_FALSE(Restore(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(server_ / ".restore-undo"), fs::directory_iterator()), 2);
}

TEST_F(RestoreTest, RefusalsBeforeAnythingIsTouched) {
  MakeWorld(server_.Path());
  const std::string file = Backup();
  const auto before = TreeHash(server_.Path());
  EXPECT_EQ(engine_.RestoreBackup(Context(), "srv", server_.Path().string(), file, [] { return true; }),
            kErrServerRunning);
  for (std::string bad : {"", ".", "..", "a/b.zip", "a\\b.zip"}) {
    EXPECT_EQ(Restore(bad).message(), "backup: invalid backup file name " + Quote(bad));
  }
  EXPECT_THAT(Restore("missing.zip").message(), StartsWith("backup: open missing.zip: "));
  // A damaged archive whose sidecar knows its hash.
  std::string bytes = FileText(Archive(file));
  bytes[bytes.size() / 2] ^= 1;
  PutFile(Archive(file), bytes);
  EXPECT_EQ(Restore(file).message(),
            "backup: archive hash mismatch (got " +
                FileDigestHex(Archive(file), DigestAlgo::kSha256).value() + ", manifest says " +
                ParseManifest(FileText(internal::SidecarPath(Archive(file))))->archive_sha256 +
                "); the file is damaged, not restoring");
  // The running predicate is asked again after the archive was checked.
  fs::remove(internal::SidecarPath(Archive(file)));
  int asked = 0;
  const std::string good = Backup();
  EXPECT_EQ(
      engine_.RestoreBackup(Context(), "srv", server_.Path().string(), good, [&] { return ++asked > 1; }),
      kErrServerRunning);
  EXPECT_EQ(TreeHash(server_.Path()), before);
}

TEST_F(RestoreTest, HostileArchivesAreRefusedAndTheLiveWorldIsUntouched) {
  if (!HostToolsReachable()) GTEST_SKIP() << "the hostile archives are made by the host's Python";
  MakeWorld(server_.Path());
  TempDir corpus;
  ASSERT_EQ(Shell("python3 " + FixtureDir() + "/hostile.py " + HostPath(corpus.Path())), 0);
  fs::create_directories(backups_ / "srv");
  const auto before = TreeHash(server_.Path());
#if defined(_WIN32)
  // libarchive on Windows has no name to give for it, only that it is not UTF-8.
  const std::string non_utf8 = "non-UTF-8 path in archive rejected";
#else
  const std::string non_utf8 = "non-UTF-8 path \"caf\\x82.txt\" in archive rejected";
#endif
  const std::map<std::string, std::string> want = {
      {"dotdot", "zip-slip path \"../evil.txt\" rejected"},
      {"dotdot_inner", "zip-slip path \"world/../../evil.txt\" rejected"},
      {"absolute", "absolute path \"/tmp/hv-evil.txt\" in archive rejected"},
      {"backslash", "zip-slip path \"../evil.txt\" rejected"},  // libarchive reads "\\" as "/" here
      // The member's name reaches us with "/"; the manifest's keeps its backslash.
      {"backslash_plain", "manifest: backslash in archive path \"world\\\\x.dat\" rejected"},
      {"drive", "absolute path \"C:/evil.txt\" in archive rejected"},
      {"drive_slash", "absolute path \"C:/evil.txt\" in archive rejected"},
      {"unc", "absolute path \"//host/share/evil.txt\" in archive rejected"},
      {"symlink", "symlink \"world/link\" in archive rejected"},
      // Read as a plain member by libarchive: not in the manifest.
      {"fifo", "archive member \"world/fifo\" is not in the manifest"},
      {"chardev", "special member \"world/dev\" in archive rejected"},
      {"reserved", "reserved path \".restore-undo/x\" in archive rejected"},
      {"conflict", "conflicting member \"world/level.dat\" in archive rejected"},
      {"duplicate", "duplicate member \"world/level.dat\" in archive rejected"},
      {"duplicate_clean", "duplicate member \"world/./level.dat\" in archive rejected"},
      {"manifest_hash", "verify world/level.dat: restored file does not match the manifest"},
      {"manifest_missing", "archive member \"world/extra.dat\" is not in the manifest"},
      {"manifest_ghost", "manifest lists \"world/ghost.dat\", which is not in the archive"},
      {"manifest_escape", "manifest: zip-slip path \"../evil.txt\" rejected"},
      {"oversize", "member \"world/big.dat\": zip: ZIP bad CRC: 0x1fe6a432 should be 0x23991e58"},
      {"non_utf8", non_utf8},
  };
  // Checked before anything live moves, and told as a restore rolled back,
  // in the words a dashboard knows.
  for (const auto& [name, text] : want) {
    fs::copy_file(corpus / (name + ".zip"), Archive(name + ".zip"));
    Error e = Restore(name + ".zip");
    EXPECT_EQ(e.message(), "backup: restore failed, previous world swapped back: " + text) << name;
    EXPECT_EQ(TreeHash(server_.Path()), before) << name;
  }
  fs::copy_file(corpus / "garbage.zip", Archive("garbage.zip"));
  EXPECT_THAT(Restore("garbage.zip").message(), StartsWith("backup: open garbage.zip: zip: "));
  EXPECT_EQ(TreeHash(server_.Path()), before);
  EXPECT_FALSE(fs::exists("/tmp/hv-evil.txt"));
  EXPECT_FALSE(fs::exists(server_.Path().parent_path() / "evil.txt"));
}

TEST_F(RestoreTest, FailureAfterStagingRollsBackExactly) {
  MakeWorld(server_.Path(), "world", 1);
  const std::string file = Backup();
  MakeWorld(server_.Path(), "world", 7);
  PutFile(server_ / "world/extra/deep.dat", "deep");
  const auto before = TreeHash(server_.Path());
  // Cancel while unpacking: nothing live has moved yet.
  {
    auto [ctx, cancel] = Context().WithCancel();
    engine_.on_progress = [&, c = cancel](const Progress& p) {
      if (p.detail.rfind("unpacking", 0) == 0) c();
    };
    Error e = engine_.RestoreBackup(ctx, "srv", server_.Path().string(), file, kStopped);
    EXPECT_EQ(e.message(), "backup: restore failed, previous world swapped back: context canceled");
    EXPECT_EQ(TreeHash(server_.Path()), before);
  }
  // Cancel once everything is unpacked and verified: the cancellation is
  // honoured up to the commit, so the swapped-in files are replaced by the
  // items that were moved aside.
  auto [ctx, cancel] = Context().WithCancel();
  engine_.on_progress = [&, c = cancel](const Progress& p) {
    if (p.detail == "verifying file hashes") c();
  };
  Error e = engine_.RestoreBackup(ctx, "srv", server_.Path().string(), file, kStopped);
  EXPECT_EQ(e.message(), "backup: restore failed, previous world swapped back: context canceled");
  auto after = TreeHash(server_.Path());
  std::erase_if(after, [](const auto& kv) { return kv.first.rfind(".restore-undo", 0) == 0; });
  EXPECT_EQ(after, before);
}

TEST_F(RestoreTest, InterruptedRestoreIsRolledBackByTheJournal) {
  MakeWorld(server_.Path(), "world", 3);
  const auto before = TreeHash(server_.Path());
  // What a restore killed after moving world aside and writing part of the
  // new one leaves behind.
  fs::create_directories(server_ / ".restore-undo/20260101-000000");
  fs::rename(server_ / "world", server_ / ".restore-undo/20260101-000000/world");
  PutFile(server_ / "world/level.dat", "half");
  PutFile(server_ / ".restore-undo/20260101-000000.pending.json",
          R"({"undo":"20260101-000000","names":["ops.json","world"]})");
  std::string logs;
  log::Logger logger([&](std::string_view line) { logs += std::string(line) + "\n"; });
  const SystemTime now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours(13);
  ASSERT_FALSE(RecoverInterruptedRestore(server_.Path(), logger, now));
  auto after = TreeHash(server_.Path());
  std::erase_if(after, [](const auto& kv) {
    return kv.first.rfind(".restore-undo", 0) == 0 || kv.first.rfind(".restore-displaced-", 0) == 0;
  });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(server_ / ".restore-undo/20260101-000000.pending.json"));
  // What the restore had put in place is kept, not deleted.
  const fs::path displaced = server_ / ".restore-displaced-20261218T130000Z";
  EXPECT_EQ(FileText(displaced / "world/level.dat"), "half");
  EXPECT_NE(logs.find("msg=\"interrupted restore rolled back\""), std::string::npos) << logs;
  EXPECT_NE(logs.find(displaced.string()), std::string::npos) << logs;

  // A later cut restore displaces into a folder of its own.
  fs::create_directories(server_ / ".restore-undo/20260102-000000");
  fs::rename(server_ / "world", server_ / ".restore-undo/20260102-000000/world");
  PutFile(server_ / "world/level.dat", "again");
  PutFile(server_ / "banned-ips.json", "[]");
  PutFile(server_ / ".restore-undo/20260102-000000.pending.json",
          R"({"undo":"20260102-000000","names":["world"],"added":["banned-ips.json"]})");
  ASSERT_FALSE(RecoverInterruptedRestore(server_.Path(), logger, now));
  EXPECT_EQ(FileText(displaced / "world/level.dat"), "half");
  EXPECT_EQ(FileText(server_ / ".restore-displaced-20261218T130000Z-2/world/level.dat"), "again");
  EXPECT_EQ(FileText(server_ / ".restore-displaced-20261218T130000Z-2/banned-ips.json"), "[]");
  EXPECT_FALSE(fs::exists(server_ / "banned-ips.json"));
  after = TreeHash(server_.Path());
  std::erase_if(after, [](const auto& kv) {
    return kv.first.rfind(".restore-undo", 0) == 0 || kv.first.rfind(".restore-displaced-", 0) == 0;
  });
  EXPECT_EQ(after, before);
}

// A roll back that cannot move an item (on Windows one a program holds
// open; on POSIX the live world made a mount point, which is as fixed)
// keeps the journal for the next try and says where the previous world is.
TEST_F(RestoreTest, RollBackThatCannotMoveAnItemKeepsTheJournal) {
#if !defined(_WIN32)
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
#endif
  MakeWorld(server_.Path(), "world", 3);
  fs::create_directories(server_ / ".restore-undo/20260101-000000");
  fs::rename(server_ / "world", server_ / ".restore-undo/20260101-000000/world");
  PutFile(server_ / "world/level.dat", "half");
  const fs::path journal = server_ / ".restore-undo/20260101-000000.pending.json";
  PutFile(journal, R"({"undo":"20260101-000000","names":["world"]})");
  const std::string said_prefix = "the previous world could not be swapped back; it is kept in " +
                                  (server_ / ".restore-undo" / "20260101-000000").string() + ": rename ";
#if defined(_WIN32)
  {
    // Open as a program that works in it would hold it: without sharing
    // deletion, so that it cannot be moved.
    HANDLE held = ::CreateFileW((server_ / "world").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Error e = RecoverInterruptedRestore(server_.Path(), log::Logger());
    ::CloseHandle(held);
    EXPECT_THAT(e.message(), StartsWith(said_prefix));
  }
#else
  TempDir elsewhere;
  // In a child with a mount namespace of its own, so that nothing stays
  // mounted whatever happens.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(elsewhere.Path().c_str(), (server_ / "world").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    Error e = RecoverInterruptedRestore(server_.Path(), log::Logger());
    ::_exit(e.message().starts_with(said_prefix) && fs::exists(journal) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
  EXPECT_TRUE(fs::exists(journal));
  // Once the item can move, the next recovery finishes the roll back.
  ASSERT_FALSE(RecoverInterruptedRestore(server_.Path(), log::Logger()));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(FileText(server_ / "world/level.dat"), "level 3");
  std::vector<std::string> displaced;
  for (const auto& e : fs::directory_iterator(server_.Path())) {
    if (e.path().filename().string().starts_with(".restore-displaced-")) {
      displaced.push_back(FileText(e.path() / "world/level.dat"));
    }
  }
  EXPECT_EQ(displaced, std::vector<std::string>{"half"}) << "no empty folder of the failed try";
}

TEST_F(RestoreTest, DamagedJournalIsLeftAlone) {
  MakeWorld(server_.Path(), "world", 3);
  const auto before = TreeHash(server_.Path());
  for (const std::string journal :
       {"not json", R"({"undo":"../x","names":["world"]})", R"({"undo":"u","names":["../../etc"]})",
        R"({"undo":"u","names":"world"})"}) {
    SCOPED_TRACE(journal);
    PutFile(server_ / ".restore-undo/u.pending.json", journal);
    Error e = RecoverInterruptedRestore(server_.Path(), log::Logger());
    EXPECT_THAT(e.message(), HasSubstr("is damaged"));
    EXPECT_EQ(FileText(server_ / ".restore-undo/u.pending.json"), journal);
    auto after = TreeHash(server_.Path());
    std::erase_if(after, [](const auto& kv) { return kv.first.rfind(".restore-undo", 0) == 0; });
    EXPECT_EQ(after, before);
  }
}

TEST_F(RestoreTest, ArchiveWithoutManifestOrSidecarStillRestores) {
  if (!HostToolsReachable()) GTEST_SKIP() << "the archive is made by the host's Info-ZIP";
  MakeWorld(server_.Path(), "world", 4);
  TempDir src;
  PutFile(src / "world/level.dat", "from zip");
  fs::create_directories(backups_ / "srv");
  ASSERT_EQ(Shell("cd " + HostPath(src.Path()) + " && zip -qr " + HostPath(Archive("plain.zip")) + " world"),
            0);
  ASSERT_FALSE(Restore("plain.zip"));
  EXPECT_EQ(FileText(server_ / "world/level.dat"), "from zip");
}

}  // namespace
}  // namespace hv::backup
