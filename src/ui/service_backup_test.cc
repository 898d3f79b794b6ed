// Backups through the whole service: the built-in vanilla recipe, a stand-in
// Minecraft server run by the service's own supervisor (it answers save-off,
// save-all flush and save-on as the real one does), the gateway's backup
// command, the page's list and restore, and archives checked with Info-ZIP
// and Python's zipfile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "support/temp_dir.h"
#include "ui/service.h"
#include "uitest/service_harness.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ServiceHarness;

// HV_SOURCE_DIR has to be set in the test's environment, because the value goes straight into a
// std::string, which must not be built from a null pointer.
std::string Fixtures() { return std::string(std::getenv("HV_SOURCE_DIR")) + "/tests/fixtures/backup"; }

// Returns the command's exit code, or 128 when the status is not a normal exit, such as death by a
// signal, so an expected 0 cannot be met by a crash. The string is read by a shell and the callers
// put paths into it unquoted, so those paths must hold no spaces.
int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison rather than as an error of its own.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order in which the lines were emitted, which the backup test relies on to check the
// order of the save commands.
std::vector<std::string> ConsoleTexts(const ServiceHarness& h) {
  std::vector<std::string> out;
  for (const Json& e : h.out.Events(kEventConsoleLine)) out.push_back(e.value("text", ""));
  return out;
}

// Matches by prefix because the completion line goes on with the archive's name, which the test
// cannot know beforehand.
bool HasLineStarting(const ServiceHarness& h, std::string_view prefix) {
  for (const std::string& t : ConsoleTexts(h))
    if (t.starts_with(prefix)) return true;
  return false;
}

TEST(ServiceBackup, GatewayBackupOfAnOnlineServerThenPageRestore) {
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  const fs::path backups = h.tmp.Path() / "backups";
  fs::create_directories(server);
  // Written before Make, so that the service starts with a backups directory the test can look
  // into.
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
  // The backup below is expected to pause saves and end as "quiesced", which needs a server that
  // is up and answers console commands.
  ASSERT_TRUE(h.WaitFor([&] { return svc->StateWord() == "online"; })) << h.Logs();

  // The dashboard's BACKUP command.
  ASSERT_FALSE(svc->BackupServer());
  // BackupServer returns before the archive is finished. Waiting for either outcome lets a failed
  // backup end the wait at once, and the assertion after it then tells the two apart.
  ASSERT_TRUE(h.WaitFor([&] {
    return HasLineStarting(h, "[Agent] Backup complete") || HasLineStarting(h, "[Agent] Backup failed");
  })) << h.Logs();
  ASSERT_TRUE(HasLineStarting(h, "[Agent] Backup complete")) << h.Logs();
  std::vector<std::string> agent;
  for (const std::string& t : ConsoleTexts(h)) {
    // Keeps the echoed commands, the agent's "Backing up" and "Backup" lines and the server's
    // answer to the flush. Other server output is dropped, so the exact count of six below is not
    // upset by it.
    if (t.starts_with("> ") || t.starts_with("[Agent] B") || t.find("Saved the game") != std::string::npos) {
      agent.push_back(t);
    }
  }
  ASSERT_EQ(agent.size(), 6u) << ::testing::PrintToString(agent);
  EXPECT_EQ(agent[0], "[Agent] Backing up the world (saves pause for a few seconds)…");
  EXPECT_EQ(agent[1], "> save-off");
  EXPECT_EQ(agent[2], "> save-all flush");
  // The answer to the flush must come before save-on: copying may only start once the world is on
  // disk, and saves stay off until the copy is done.
  EXPECT_NE(agent[3].find("Saved the game"), std::string::npos);
  EXPECT_EQ(agent[4], "> save-on");
  EXPECT_TRUE(agent[5].starts_with("[Agent] Backup complete: world-"));
  const auto progress = h.out.Events("backup:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), Json({{"phase", "quiescing"}, {"pct", 5}, {"detail", "pausing world saves"}}));
  // Only the phase of the last event is compared, while the first event is known in full.
  EXPECT_EQ(progress.back().value("phase", ""), "done");

  auto list = svc->ListBackups();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const std::string file = (*list)[0].file;
  EXPECT_EQ((*list)[0].consistency, "quiesced");
  const fs::path archive = backups / "srv-a" / file;
  fs::path sidecar = archive;
  // Replaces the last extension only, so w.zip becomes w.manifest.json beside the archive.
  sidecar.replace_extension(".manifest.json");
  // The script's exit code is the verdict; its normal output is discarded, while messages on
  // stderr still reach the test log.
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
  // The level is taken from the archive by a separate unzip, so the restore is later compared with
  // what was really archived. The check inside is an EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  const std::string archived_level = [&] {
    fs::path out = h.tmp.Path() / "unzipped";
    EXPECT_EQ(Shell("unzip -qq " + archive.string() + " -d " + out.string()), 0);
    return Slurp(out / "world/level.dat");
  }();
  EXPECT_TRUE(archived_level.starts_with("flushed ")) << archived_level;
  { std::ofstream(server / "world/level.dat", std::ios::trunc) << "edited after the backup"; }
  // An Error is true when it holds a failure, hence ASSERT_FALSE for success.
  Error restored = svc->RestoreBackup(Context(), file);
  ASSERT_FALSE(restored) << restored.message() << "\n" << h.Logs();
  EXPECT_EQ(Slurp(server / "world/level.dat"), archived_level);
  EXPECT_TRUE(h.out.HasConsole("[Agent] Restored " + file + ". Your previous world is kept for undo."));
  EXPECT_EQ(h.out.Events("backup:progress").back(),
            Json({{"phase", "restored"}, {"pct", 100}, {"detail", file}}));
}

TEST(ServiceBackup, SharesTheOperationGateWithInstall) {
  ServiceHarness h;
  const fs::path server = h.tmp.Path() / "server";
  fs::create_directories(server / "world");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // service is made.
  std::ofstream(server / "world/level.dat") << "level";
  auto svc = h.Make();
  ASSERT_FALSE(svc->MountServer(ServiceHarness::BaseRecord("srv-a", server.string(), {})));
  // The lease lives in this variable and keeps the gate closed until Release is called below.
  auto install = svc->TryBeginOperation("install");
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(svc->CreateBackup().message(),
            "an install is in progress. Wait for it to finish, then back up or restore");
  // No w.zip exists, so getting this message also shows that the gate is asked before the archive
  // is looked for.
  EXPECT_EQ(svc->RestoreBackup(Context(), "w.zip").message(),
            "an install is in progress. Wait for it to finish, then back up or restore");
  install->Release();
  // Once the backup task has ended, the gate is free again.
  ASSERT_FALSE(svc->CreateBackup());
  ASSERT_TRUE(h.WaitFor([&] { return HasLineStarting(h, "[Agent] Backup complete"); })) << h.Logs();
  // The completion line can appear a moment before the task gives up its lease, so the gate is
  // polled. A lease won in a poll is a temporary and is dropped with it.
  ASSERT_TRUE(h.WaitFor([&] { return svc->TryBeginOperation("install").ok(); }));
}

}  // namespace
}  // namespace hv::ui
