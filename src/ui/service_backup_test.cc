// Backups through the whole service: the built-in vanilla recipe, a stand-in
// Minecraft server run by the service's own supervisor (it answers save-off,
// save-all flush and save-on as the real one does), the gateway's backup
// command, the page's list and restore, and archives checked with Info-ZIP
// and Python's zipfile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "ui/service.h"
#include "uitest/service_harness.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ServiceHarness;
using namespace std::chrono_literals;

// HV_SOURCE_DIR must be set in the environment to the source root, because the path is built
// straight from it.
std::string Fixtures() { return std::string(std::getenv("HV_SOURCE_DIR")) + "/tests/fixtures/backup"; }

// Returns the command's exit status. One that did not exit normally, for example killed by a
// signal, gives 128, so a check against 0 still fails.
int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails the check instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HasLineStarting(const ServiceHarness& h, std::string_view prefix) {
  return !h.out.ConsoleStarting(prefix).empty();
}

// Runs one archive through its whole life: taken by the gateway command while the server is
// online, checked by outside tools, refused for restore while the server runs, then restored after
// a stop over an edited world.
TEST(ServiceBackup, GatewayBackupOfAnOnlineServerThenPageRestore) {
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  const fs::path backups = h.tmp.Path() / "backups";
  fs::create_directories(server);
  // The config is written before h.Make() builds the service; the archive path checked further
  // down relies on this backups_dir.
  testing::PutFile(
      h.ConfigPath(),
      Json{{"servers_dir", (h.tmp.Path() / "servers").string()}, {"backups_dir", backups.string()}}.dump());
  auto svc = h.Make();

  // Nothing mounted: the gateway command fails, the list is empty.
  EXPECT_EQ(svc->BackupServer().message(), "ui: no server configured");
  ASSERT_TRUE(svc->ListBackups().ok());
  EXPECT_TRUE(svc->ListBackups()->empty());

  serverstate::Record rec = ServiceHarness::BaseRecord("srv-a", server.string(), {});
  rec.exe = "python3";
  rec.args = {Fixtures() + "/fake_minecraft.py", server.string(), "0.2"};
  ASSERT_FALSE(svc->MountServer(rec));
  ASSERT_FALSE(svc->StartServer());
  // The backup has to find a live console, or the save commands and the "quiesced" result expected
  // below would not come about.
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; })) << h.Logs();

  // The dashboard's BACKUP command.
  ASSERT_FALSE(svc->BackupServer());
  // BackupServer returns before the archive is finished, so the outcome is read from the console.
  // Waiting for either ending lets a failed backup stop the wait at once; the next assertion tells
  // the two apart.
  ASSERT_TRUE(h.WaitFor([&] {
    return HasLineStarting(h, "[Agent] Backup complete") || HasLineStarting(h, "[Agent] Backup failed");
  })) << h.Logs();
  ASSERT_TRUE(HasLineStarting(h, "[Agent] Backup complete")) << h.Logs();
  std::vector<std::string> agent;
  for (const std::string& t : h.out.ConsoleTexts()) {
    // Keeps the echoed commands, the server's save reply and the agent's backup lines. The prefix
    // "[Agent] B" matches both "Backing up" and "Backup complete", while other server output is
    // dropped so that the order can be checked by index.
    if (t.starts_with("> ") || t.starts_with("[Agent] B") || t.find("Saved the game") != std::string::npos) {
      agent.push_back(t);
    }
  }
  // Fatal on a mismatch, because the checks below index up to agent[5].
  ASSERT_EQ(agent.size(), 6u) << ::testing::PrintToString(agent);
  EXPECT_EQ(agent[0], "[Agent] Backing up the world (saves pause for a few seconds)…");
  EXPECT_EQ(agent[1], "> save-off");
  EXPECT_EQ(agent[2], "> save-all flush");
  EXPECT_NE(agent[3].find("Saved the game"), std::string::npos);
  EXPECT_EQ(agent[4], "> save-on");
  EXPECT_TRUE(agent[5].starts_with("[Agent] Backup complete: world-"));
  const auto progress = h.out.Events("backup:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), Json({{"phase", "quiescing"}, {"pct", 5}, {"detail", "pausing world saves"}}));
  EXPECT_EQ(progress.back().value("phase", ""), "done");

  auto list = svc->ListBackups();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const std::string file = (*list)[0].file;
  EXPECT_EQ((*list)[0].consistency, "quiesced");
  const fs::path archive = backups / "srv-a" / file;
  fs::path sidecar = archive;
  // Only the last extension is swapped: world-20260101-000000.zip becomes
  // world-20260101-000000.manifest.json beside it.
  sidecar.replace_extension(".manifest.json");
  // The script's output is thrown away; its exit status alone decides.
  EXPECT_EQ(Shell("python3 " + Fixtures() + "/check_archive.py " + archive.string() + " " + sidecar.string() +
                  " > /dev/null"),
            0);
  EXPECT_EQ(Shell("unzip -tqq " + archive.string()), 0);
  auto manifest = backup::ParseManifest(Slurp(sidecar));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->agent_version, "1.2.3-test");
  EXPECT_EQ(manifest->recipe, "minecraft-java");

  // A running server is not restored.
  EXPECT_EQ(svc->RestoreBackup(Context(), file), backup::kErrServerRunning);

  ASSERT_FALSE(svc->StopServer());
  // The level's exact text is produced by the running server, so it is read out of the archive
  // with unzip. That gives the restore check below a reference that does not depend on the
  // service's own extraction code.
  const std::string archived_level = [&] {
    fs::path out = h.tmp.Path() / "unzipped";
    EXPECT_EQ(Shell("unzip -qq " + archive.string() + " -d " + out.string()), 0);
    return Slurp(out / "world/level.dat");
  }();
  EXPECT_TRUE(archived_level.starts_with("flushed ")) << archived_level;
  { std::ofstream(server / "world/level.dat", std::ios::trunc) << "edited after the backup"; }
  Error restored = svc->RestoreBackup(Context(), file);
  ASSERT_FALSE(restored) << restored.message() << "\n" << h.Logs();
  // The edit made after the backup must be gone, and the content must match what unzip extracted
  // on its own.
  EXPECT_EQ(Slurp(server / "world/level.dat"), archived_level);
  EXPECT_TRUE(h.out.HasConsole("[Agent] Restored " + file + ". Your previous world is kept for undo."));
  EXPECT_EQ(h.out.Events("backup:progress").back(),
            Json({{"phase", "restored"}, {"pct", 100}, {"detail", file}}));
}

// The server is mounted but never started here, so this also backs up a stopped server's world.
TEST(ServiceBackup, SharesTheOperationGateWithInstall) {
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  fs::create_directories(server / "world");
  std::ofstream(server / "world/level.dat") << "level";
  auto svc = h.Make();
  ASSERT_FALSE(svc->MountServer(ServiceHarness::BaseRecord("srv-a", server.string(), {})));
  // The lease lives inside this result and holds the gate until Release() below.
  auto install = svc->TryBeginOperation("install");
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(svc->CreateBackup().message(),
            "an install is in progress. Wait for it to finish, then back up or restore");
  // No w.zip exists, yet the error is the gate's: a busy gate is reported ahead of a missing
  // archive.
  EXPECT_EQ(svc->RestoreBackup(Context(), "w.zip").message(),
            "an install is in progress. Wait for it to finish, then back up or restore");
  install->Release();
  // Once the backup task has ended, the gate is free again.
  ASSERT_FALSE(svc->CreateBackup());
  ASSERT_TRUE(h.WaitFor([&] { return HasLineStarting(h, "[Agent] Backup complete"); })) << h.Logs();
  // The completion line can appear before the task gives its lease back, hence the polling. A
  // successful probe drops its own lease at once, when the temporary result is destroyed.
  ASSERT_TRUE(h.WaitFor([&] { return svc->TryBeginOperation("install").ok(); }));
}

// What a restore cut short by a dead agent leaves: the live world moved
// aside, part of the archive's world in its place, the journal and a
// staging directory.
void LeaveCutRestore(const fs::path& server) {
  fs::create_directories(server / ".restore-undo/20260101-000000");
  // The caller must have created the world already. It has to be moved away before the next line
  // writes the half-restored one, or the two would mix in the same directory.
  fs::rename(server / "world", server / ".restore-undo/20260101-000000/world");
  testing::PutFile(server / "world/level.dat", "half");
  testing::PutFile(server / ".restore-undo/20260101-000000.staging/server.properties", "staged");
  // The journal's "undo" value matches the directory the old world was moved to, and "names" lists
  // what was moved there. The rollback checks depend on these agreeing with the layout built
  // above.
  testing::PutFile(server / ".restore-undo/20260101-000000.pending.json",
                   R"({"undo":"20260101-000000","names":["world"],"added":[]})");
}

// Scans the directory because the displaced folder's name has a suffix the tests don't know. An
// absent server directory yields an empty iteration and so false, not an exception.
bool Displaced(const fs::path& server, const std::string& level) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(server, ec)) {
    if (e.path().filename().string().starts_with(".restore-displaced-") &&
        Slurp(e.path() / "world/level.dat") == level) {
      return true;
    }
  }
  return false;
}

// The agent that finds a cut restore rolls it back when it mounts the
// server, before anything can start it, and deletes nothing; while the
// server's process still runs it leaves the files alone, and the next start
// rolls back first.
TEST(ServiceBackup, CutRestoreIsRolledBackBeforeTheServerRuns) {
  // Two rounds on the same paths: first with the server stopped, where building the service is
  // enough to roll back, then with its process alive, where the rollback must wait for the next
  // start.
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  const fs::path backups = h.tmp.Path() / "backups";
  testing::PutFile(h.ConfigPath(), Json{{"backups_dir", backups.string()}}.dump());
  testing::PutFile(server / "world/level.dat", "played");
  LeaveCutRestore(server);
  serverstate::Record rec = ServiceHarness::BaseRecord("srv-a", server.string(), {});
  rec.last_state = "stopped";
  // The saved record is what makes the new service mount the server; this test never calls
  // MountServer.
  ASSERT_FALSE(h.Store().Save(rec));
  // And what writes cut short leave: a record, the settings, a rendered
  // file, an archive and its sidecar.
  const std::vector<fs::path> half_written = {h.ConfigDir() / "serverstate" / "srv-a.json.tmp-0123456789ab",
                                              h.ConfigDir() / "config.json.tmp-a1b2c3d4e5f6",
                                              server / "server.properties.tmp-00112233aabb",
                                              backups / "srv-a" / "world-20260101-000000.zip.tmp",
                                              backups / "srv-a" / "world-20260101-000000.manifest.json.tmp",
                                              backups / "srv-a" / "quiesce-active.json.tmp-5f21bcc4a38c"};
  for (const fs::path& p : half_written) testing::PutFile(p, "half");
  {
    // The inner scope destroys this first service before the second round rebuilds the files. The
    // checks follow Make() without waiting, so cleanup and rollback must be finished when it
    // returns.
    auto svc = h.Make();
    for (const fs::path& p : half_written) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(Slurp(server / "world/level.dat"), "played");
    EXPECT_TRUE(Displaced(server, "half")) << "what the restore had put in place is kept";
    EXPECT_FALSE(fs::exists(server / ".restore-undo/20260101-000000.pending.json"));
    EXPECT_FALSE(fs::exists(server / ".restore-undo/20260101-000000.staging"));
    EXPECT_NE(h.Logs().find("msg=\"interrupted restore rolled back\""), std::string::npos) << h.Logs();
  }

  // The same, with the server's process running when the agent starts:
  // adopted, its files untouched; the start after its stop rolls back.
  // Half-written archives go all the same.
  fs::remove_all(server);
  // The tree was wiped first, so no displaced folder from the first round remains and the
  // Displaced check at the end can only be met by the second rollback.
  testing::PutFile(server / "world/level.dat", "played");
  LeaveCutRestore(server);
  testing::PutFile(backups / "srv-a" / "world-20260102-000000.zip.tmp", "half");
  // A real long-lived process plays the server that outlived its agent.
  auto sleeper =
      platform::Child::Start(platform::LaunchOptions{.exe = "sleep", .args = {"1000"}, .new_session = true});
  ASSERT_TRUE(sleeper.ok());
  // The record needs the pid, creation time and executable of the live process, so it can only be
  // filled in after the child has started.
  auto identity = platform::QueryProcessIdentity((*sleeper)->Pid());
  ASSERT_TRUE(identity.ok());
  rec.pid = identity->pid;
  rec.process_created_at = identity->created_at;
  rec.process_exe = identity->exe;
  rec.last_state = "online";
  ASSERT_FALSE(h.Store().Save(rec));
  auto svc = h.Make();
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; })) << h.Logs();
  // "half" is the cut restore's content: the service is online with the adopted process and has
  // not swapped the world back.
  EXPECT_EQ(Slurp(server / "world/level.dat"), "half") << "nothing moves under a running server";
  EXPECT_FALSE(fs::exists(backups / "srv-a" / "world-20260102-000000.zip.tmp"));
  EXPECT_TRUE(fs::exists(server / ".restore-undo/20260101-000000.pending.json"));
  ASSERT_FALSE(svc->StopServer());
  ASSERT_FALSE(svc->StartServer());
  // Read without waiting: the rollback has to be complete by the time StartServer returns.
  EXPECT_EQ(Slurp(server / "world/level.dat"), "played");
  EXPECT_TRUE(Displaced(server, "half"));
  EXPECT_FALSE(fs::exists(server / ".restore-undo/20260101-000000.pending.json"));
  ASSERT_FALSE(svc->StopServer());
}

// A start asked for while a restore swaps the world waits for the restore.
TEST(ServiceBackup, StartWaitsForARunningRestore) {
  // Freezes a restore midway through a hook in the event sink, asks for a start from another
  // thread, checks that it stays blocked, then lets the restore go and expects both to succeed.
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  testing::PutFile(server / "world/level.dat", "archived");
  testing::PutFile(h.ConfigPath(), Json{{"backups_dir", (h.tmp.Path() / "backups").string()}}.dump());
  // mu guards hold, held and restore_returned, and the one condition variable announces changes to
  // them in both directions. They are declared before the service, so they outlive the hook that
  // refers to them.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  ServiceOptions o = h.Options();
  // The init-capture copies the harness's sink before o.emit is replaced, so inner calls the old
  // sink and not this lambda. Events are still recorded before the hook may block.
  o.emit = [&, inner = o.emit](std::string_view name, const nlohmann::ordered_json& payload) {
    inner(name, payload);
    if (name != "backup:progress" || payload.value("detail", "") != "verifying file hashes") return;
    std::unique_lock lock(mu);
    // While hold is false the hook lets everything through, which keeps it out of the way of the
    // backup that makes the archive.
    if (!hold) return;
    held = true;
    cv.notify_all();
    // Blocks the thread that emits the event, and with it the restore, until the test clears hold.
    cv.wait(lock, [&] { return !hold; });
  };
  auto svc = h.Make(std::move(o));
  ASSERT_FALSE(svc->MountServer(ServiceHarness::BaseRecord("srv-a", server.string(), {})));
  ASSERT_FALSE(svc->CreateBackup());
  ASSERT_TRUE(h.WaitFor([&] { return HasLineStarting(h, "[Agent] Backup complete"); })) << h.Logs();
  ASSERT_TRUE(h.WaitFor([&] { return svc->ListBackups().ok() && svc->ListBackups()->size() == 1; }));
  const std::string file = svc->ListBackups()->front().file;
  // The restore needs the same gate, so starting it before the backup task has let go would get it
  // refused.
  ASSERT_TRUE(h.WaitFor([&] { return svc->TryBeginOperation("backup").ok(); }))
      << "the backup task has ended";
  // Differs from the archived text, so the final check can tell a finished restore from an
  // untouched world.
  testing::PutFile(server / "world/level.dat", "edited");

  {
    std::lock_guard lock(mu);
    hold = true;
  }
  Error restored;
  bool restore_returned = false;
  // Runs on its own thread because the call will block in the hook while the test goes on.
  std::thread restore([&] {
    restored = svc->RestoreBackup(Context(), file);
    // Reporting the return wakes the waiting test even if the restore never reaches the hook;
    // otherwise an early error would hang it.
    std::lock_guard lock(mu);
    restore_returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held || restore_returned; });
    if (!held) {
      lock.unlock();
      // FAIL() returns from the test, and destroying a std::thread that is still joinable ends the
      // process, so the thread is joined first. The join also makes reading restored sound.
      restore.join();
      FAIL() << "the restore ended early: " << restored.message();
    }
  }
  // Atomic because the test reads it while the start thread may be writing it, without taking mu.
  std::atomic<bool> start_returned = false;
  Error started;
  std::thread start([&] {
    started = svc->StartServer();
    start_returned = true;
  });
  // A start cannot be shown not to happen by an event: give it time to go
  // wrong.
  std::this_thread::sleep_for(300ms);
  // These checks must stay EXPECT: an ASSERT would return here with both threads unjoined and the
  // restore still held.
  EXPECT_FALSE(start_returned);
  EXPECT_FALSE(svc->IsServerRunning());
  {
    std::lock_guard lock(mu);
    // Cleared under mu so the hook cannot miss the change between testing its condition and going
    // to sleep.
    hold = false;
  }
  cv.notify_all();
  restore.join();
  start.join();
  EXPECT_FALSE(restored) << restored.message();
  EXPECT_FALSE(started) << started.message();
  // The archived text together with a running server shows that the restore completed and that the
  // delayed start then went through instead of being dropped.
  EXPECT_EQ(Slurp(server / "world/level.dat"), "archived");
  EXPECT_TRUE(svc->IsServerRunning());
  ASSERT_FALSE(svc->StopServer());
}

}  // namespace
}  // namespace hv::ui
