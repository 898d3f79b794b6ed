// The install flow of the agent service: the built-in recipes, a stand-in
// for the install engine that leaves a runnable "Java" behind (a script that
// starts the fake game server), the real run spec, store, mount, supervisor
// and console.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/file.h"
#include "support/temp_dir.h"
#include "ui/service.h"
#include "uitest/service_harness.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using test::ServiceHarness;

// The install engine's stand-in: records what it was given, may hold the
// install until released, and installs a "Java" that runs the fake game
// server with `server_args`.
class FakeInstaller : public recipes::Installer {
 public:
  // Keeps the recipe and environment as they came in, before adding the runtime path, so Recipe()
  // and Env() show what RunInstall passed. The overridden method is const, hence the mutable
  // members.
  Error Install(const Context& ctx, const recipespec::Recipe& recipe, recipes::ExecEnv& env) const override {
    std::unique_lock lock(mu_);
    ++calls_;
    recipe_ = recipe;
    env_ = env;
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up mu_, so the test can call Release, Fail or Calls meanwhile. Passing ctx
    // lets the wait end with the agent as well.
    ctx.Wait(cv_, lock, [&] { return !hold_; });
    // Read after the hold, so a failure set while the install is held still counts. An empty Error
    // means go on and install.
    if (fail_) return fail_;
    fs::path java = fs::path(env.runtimes_dir) / "jre";
    // exec replaces the shell, so the process that was spawned becomes the server and keeps its
    // pid. The single quotes carry spaces, parentheses and double quotes through the shell; an
    // argument must not hold a single quote itself.
    std::string script = "#!/bin/sh\nexec '" + test::FakeServerPath() + "'";
    for (const auto& a : server_args_) script += " '" + a + "'";
    script += "\n";
    if (Error e = MakeDirs(java / "bin")) return e;
    if (Error e = AtomicWrite(java / "bin" / "java", script)) return e;
    // The owner's execute bit is what lets the script be spawned as "java".
    fs::permissions(java / "bin" / "java",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // This is the runtime's root, not the program: the run spec arrives at jre/bin/java below it.
    env.runtime_paths["java"] = java.string();
    return Error();
  }

  // Call this before Install; an engine call that is already past its wait is not held.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // entered_ is never set back, so this tells only of the first engine call of a test.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }
  // Stays in force for every later install until it is replaced; an empty Error clears it.
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  void ServerArgs(std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    server_args_ = std::move(args);
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  recipespec::Recipe Recipe() const {
    std::lock_guard lock(mu_);
    return recipe_;
  }
  recipes::ExecEnv Env() const {
    std::lock_guard lock(mu_);
    return env_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable int calls_ = 0;
  mutable recipespec::Recipe recipe_;
  mutable recipes::ExecEnv env_;
  mutable bool entered_ = false;
  bool hold_ = false;
  Error fail_;
  // The default output satisfies the recipe's ready pattern, Done \(\d+\.\d+s\)!: "1" and "234"
  // match the two digit groups. Tests that need a server which never becomes ready replace it.
  std::vector<std::string> server_args_{"--ready", "Done (1.234s)! For help, type \"help\""};
};

// The harness and the fake engine outlive each service, so a second Make in the same test acts as
// the next agent, with the same store, logs and recorded output.
class InstallTest : public ::testing::Test {
 protected:
  // A zero time-out leaves the wait to the recipe or the default, because RunInstall takes the
  // option only when it is above zero.
  std::shared_ptr<AgentService> Make(std::chrono::nanoseconds ready_timeout = {}) {
    ServiceOptions o = h_.Options();
    o.installer = installer_;
    o.ready_timeout = ready_timeout;
    return h_.Make(std::move(o));
  }
  std::vector<int> Pcts() const {
    std::vector<int> out;
    for (const Json& p : h_.out.Events(kEventInstallProgress)) out.push_back(p["pct"].get<int>());
    return out;
  }

  ServiceHarness h_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
};

// A request that passes every check. "latest_release" pins no version, so the label stays the bare
// recipe name, and the player count is left for the recipe to recommend.
InstallRequest Vanilla(std::string world) {
  InstallRequest r;
  r.game_id = "minecraft-java";
  r.world_name = std::move(world);
  r.version = "latest_release";
  r.eula_accepted = true;
  return r;
}

TEST_F(InstallTest, InstallsStartsAndGoesOnline) {
  auto svc = Make();
  // The slug drops the outer blanks, lowers the letters and turns the inner space into one dash.
  // The "!!" only opens a gap that no letter closes, which gives "frost-peak" and the id
  // "srv-frost-peak".
  InstallRequest req = Vanilla("  Frost Peak!! ");
  req.version = "1.20.4";
  // Install returns as soon as its task is started; the outcome is there only after
  // WaitForInstall.
  ASSERT_FALSE(svc->Install(req));
  svc->WaitForInstall();

  // 8 comes before the engine runs, 78 after it, 90 once the server is mounted and 100 when it has
  // reported ready.
  EXPECT_EQ(Pcts(), (std::vector<int>{8, 78, 90, 100}));
  auto progress = h_.out.Events(kEventInstallProgress);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0]["phase"], "installing");
  EXPECT_EQ(progress[0]["line"]["kind"], "sys");
  EXPECT_EQ(progress[0]["line"]["text"],
            "> installing Minecraft Java Edition Server \xC2\xB7 files come from official sources only");
  EXPECT_EQ(progress[1]["line"]["text"],
            "> server files verified \xC2\xB7 runtime ready \xC2\xB7 config rendered");
  EXPECT_EQ(progress[2]["phase"], "starting");
  EXPECT_EQ(progress[2]["line"]["text"], "> starting server");
  EXPECT_EQ(progress[3]["phase"], "done");
  // The last step passes no console line, and ToJson then leaves the key out instead of writing
  // null.
  EXPECT_FALSE(progress[3].contains("line"));

  EXPECT_EQ(h_.out.ReportStates("srv-frost-peak"),
            (std::vector<std::string>{"installing", "starting", "online"}));
  EXPECT_EQ(svc->StateWord(), "online");
  EXPECT_NE(h_.Logs().find("msg=\"install complete\" server=srv-frost-peak dir="), std::string::npos);

  // What the engine was given.
  recipes::ExecEnv env = installer_->Env();
  EXPECT_EQ(env.server_dir, (h_.tmp.Path() / "servers" / "frost-peak").string());
  EXPECT_TRUE(fs::is_directory(env.server_dir));
  // Without a motd the world name is used as typed, blanks included; only the slug is made from
  // the trimmed name.
  EXPECT_EQ(env.config_values["motd"], "  Frost Peak!! ");
  // The request names no player count, so the recipe's recommended 10 is used.
  EXPECT_EQ(env.config_values["max-players"], "10");
  EXPECT_EQ(env.config_values["max_ram_mb"], std::to_string(installer_->Recipe().resources.rec_ram_mb));
  EXPECT_TRUE(env.consent_granted("https://aka.ms/MinecraftEULA"));
  for (const auto& step : installer_->Recipe().install) {
    if (step.mojang_java_server) {
      // A pinned version is written into the recipe's Java server step before the engine sees it.
      EXPECT_EQ(step.mojang_java_server->version, "1.20.4");
    }
  }

  // The saved record.
  auto rec = h_.Store().Load("srv-frost-peak");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->world_name, "  Frost Peak!! ");
  EXPECT_EQ(rec->game_id, "minecraft-java");
  EXPECT_EQ(rec->game_label, "Minecraft Java Edition Server 1.20.4");
  EXPECT_EQ(rec->version, "1.20.4");
  EXPECT_EQ(rec->max_players, 10);
  EXPECT_EQ(rec->exe, (h_.tmp.Path() / "runtimes" / "jre" / "bin" / "java").string());
  // The ladder keeps the recipe's own words, with each step's time-out in whole seconds.
  EXPECT_EQ(rec->stop, (std::vector<serverstate::StopStep>{{"stdin", "stop", 15}, {"kill", "", 0}}));
  EXPECT_EQ(rec->ready_pattern, R"(Done \(\d+\.\d+s\)!)");
  EXPECT_DOUBLE_EQ(rec->ram_cap_gb, static_cast<double>(installer_->Recipe().resources.rec_ram_mb) / 1024.0);
  EXPECT_EQ(rec->last_state, "online");
  EXPECT_GT(rec->pid, 0);

  // Destroying the service does not end a server it started, so tests that leave one running stop
  // it themselves.
  ASSERT_FALSE(svc->StopServer());
}

InstallRequest WithPlayers(InstallRequest req, int64_t max_players) {
  req.max_players = max_players;
  return req;
}

// Install makes these checks before it takes the lease or starts its thread, so each refusal is
// its direct return value and leaves nothing to wait for.
TEST_F(InstallTest, RefusalsBeforeAnythingIsWritten) {
  auto svc = Make();
  struct Row {
    std::string name;
    InstallRequest req;
    std::string err;
  };
  // Each request is wrong in one respect only, since Install stops at its first failed check:
  // game, world name, players, then consent.
  InstallRequest no_consent = Vanilla("World");
  no_consent.eula_accepted = false;
  InstallRequest unknown = Vanilla("World");
  // Game ids are matched by exact case.
  unknown.game_id = "Minecraft-Java";
  for (const Row& row : std::vector<Row>{
           {"consent", no_consent,
            "this game's terms require explicit acceptance ([https://aka.ms/MinecraftEULA]); tick the "
            "consent box "
            "to continue"},
           {"unknown game", unknown, "ui: unknown game \"Minecraft-Java\""},
           {"blank world", Vanilla(" \t "), "ui: install needs a world name"},
           {"negative players", WithPlayers(Vanilla("World"), -1),
            "ui: max players must be between 1 and 100"},
           {"players above the recipe's limit", WithPlayers(Vanilla("World"), 101),
            "ui: max players must be between 1 and 100"},
       }) {
    SCOPED_TRACE(row.name);
    // The recipe allows 100 players, so 101 is just past the limit. The message starts at 1, yet 0
    // is accepted as a request for the recommended number.
    EXPECT_EQ(svc->Install(row.req).message(), row.err);
  }
  // The server directory is the first thing the task makes, so its absence shows that no task ran.
  EXPECT_FALSE(fs::exists(h_.tmp.Path() / "servers"));
  EXPECT_TRUE(h_.out.Reports().empty());
  EXPECT_TRUE(h_.out.Events(kEventInstallProgress).empty());
  EXPECT_EQ(installer_->Calls(), 0);
  EXPECT_NE(
      h_.Logs().find("level=WARN msg=\"install refused: required consent not granted\" game=minecraft-java "
                     "consent_urls=[https://aka.ms/MinecraftEULA]"),
      std::string::npos)
      << h_.Logs();
}

TEST_F(InstallTest, OneInstallAtATimeAndTheFailurePath) {
  auto svc = Make();
  // Holding the engine keeps the install's lease taken, so the calls below are sure to meet a busy
  // service.
  installer_->Hold();
  installer_->Fail(Error("engine exploded"));
  ASSERT_FALSE(svc->Install(Vanilla("One")));
  ASSERT_TRUE(installer_->WaitEntered());
  // The second request is valid in itself and fails only at the lease. A second install and
  // another kind of operation get different messages.
  EXPECT_EQ(svc->Install(Vanilla("Two")).message(), "ui: an install is already in progress");
  EXPECT_EQ(svc->TryBeginOperation("backup").error().message(), "ui: server busy: install in progress");
  installer_->Release();
  svc->WaitForInstall();

  auto progress = h_.out.Events(kEventInstallProgress);
  ASSERT_FALSE(progress.empty());
  // A failure at any stage is shown as 0 percent in phase "installing" with a warning line; there
  // is no phase of its own for it.
  EXPECT_EQ(progress.back()["pct"], 0);
  EXPECT_EQ(progress.back()["phase"], "installing");
  EXPECT_EQ(progress.back()["line"]["kind"], "warn");
  EXPECT_EQ(progress.back()["line"]["text"], "install failed: engine exploded");
  auto reports = h_.out.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, "installing");
  EXPECT_EQ(reports[1].server_id, "srv-one");
  EXPECT_EQ(reports[1].state, "stopped");
  EXPECT_EQ(reports[1].detail, "install failed: engine exploded");
  EXPECT_NE(h_.Logs().find("level=ERROR msg=\"install failed\" stage=engine err=\"engine exploded\""),
            std::string::npos);
  // The engine failed before the mount, so there is no server to subscribe to.
  EXPECT_FALSE(svc->SubscribeServer().has_value());

  // After the failure a new install is accepted.
  installer_->Fail(Error());
  ASSERT_FALSE(svc->Install(Vanilla("Two")));
  svc->WaitForInstall();
  // Getting this far also shows that the failed install gave its lease back.
  EXPECT_EQ(svc->CurrentServerID(), "srv-two");
  ASSERT_FALSE(svc->StopServer());
}

TEST_F(InstallTest, BrokenBytesInAnErrorAreRepaired) {
  // 0xE9 opens a three-byte UTF-8 sequence, but a dot follows, so the text is not valid UTF-8. The
  // byte is replaced by U+FFFD, which is EF BF BD.
  installer_->Fail(Error("cannot read caf\xe9.jar"));
  auto svc = Make();
  ASSERT_FALSE(svc->Install(Vanilla("World")));
  svc->WaitForInstall();
  auto progress = h_.out.Events(kEventInstallProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["line"]["text"], "install failed: cannot read caf\xEF\xBF\xBD.jar");
  auto reports = h_.out.Reports();
  ASSERT_FALSE(reports.empty());
  // The report is repaired in RunInstall's failure path and the page's line in ToJson, so both are
  // checked.
  EXPECT_EQ(reports.back().detail, "install failed: cannot read caf\xEF\xBF\xBD.jar");
}

TEST_F(InstallTest, AFailedInstallLeavesTheRunningServerAlone) {
  auto svc = Make();
  ASSERT_FALSE(svc->Install(Vanilla("Old World")));
  svc->WaitForInstall();
  ASSERT_EQ(svc->StateWord(), "online");

  // An engine failure comes before the mount, where the old server is still the current one. The
  // failure is then reported for the new id only, without touching the mounted server's state.
  installer_->Fail(Error("no network"));
  ASSERT_FALSE(svc->Install(Vanilla("New World")));
  svc->WaitForInstall();
  EXPECT_EQ(svc->CurrentServerID(), "srv-old-world");
  EXPECT_EQ(svc->StateWord(), "online");
  EXPECT_TRUE(svc->IsServerRunning());
  EXPECT_EQ(h_.out.ReportStates("srv-old-world"),
            (std::vector<std::string>{"installing", "starting", "online"}));
  EXPECT_EQ(h_.out.ReportStates("srv-new-world"), (std::vector<std::string>{"installing", "stopped"}));
  ASSERT_FALSE(svc->StopServer());
}

TEST_F(InstallTest, ReplacingTheServerStopsTheOldOne) {
  auto svc = Make();
  ASSERT_FALSE(svc->Install(Vanilla("Old World")));
  svc->WaitForInstall();
  // Taken now, because the current record names another server after the second install.
  const int64_t old_pid = svc->CurrentRecord()->pid;
  ASSERT_FALSE(svc->Install(Vanilla("New World")));
  svc->WaitForInstall();
  EXPECT_EQ(svc->CurrentServerID(), "srv-new-world");
  EXPECT_EQ(svc->StateWord(), "online");
  // Identity fails for a pid with no running process, which is how these tests see that a server
  // has ended.
  EXPECT_FALSE(supervisor::SystemProcessQuery()->Identity(old_pid).ok());
  // Mounting the new server leaves no record of the one it replaced.
  EXPECT_TRUE(h_.Store().Load("srv-old-world").error().Is(serverstate::kErrNoRecord));
  ASSERT_FALSE(svc->StopServer());
}

// A reinstall of the running server saves the new record while the old
// process still runs (the mount stops it next): all that time the record
// names that process, so an agent that died then would adopt it, never
// leave it running unnamed.
TEST_F(InstallTest, ReinstallKeepsTheRunningProcessNamedUntilItHasStopped) {
  // The slow stop keeps the old process alive for about 1.5 seconds after the new record is saved,
  // long enough to look at the record in between.
  installer_->ServerArgs({"--ready", "Done (1.234s)! For help, type \"help\"", "--stop-delay-ms", "1500"});
  auto svc = Make();
  ASSERT_FALSE(svc->Install(Vanilla("Same")));
  svc->WaitForInstall();
  ASSERT_EQ(svc->StateWord(), "online");
  const int64_t old_pid = svc->CurrentRecord()->pid;
  ASSERT_GT(old_pid, 0);
  // Holds the player count, not a port. It is 10 here, so the reinstall asks for 11 and a record
  // with 11 is the new one.
  const int64_t old_port_marker = svc->CurrentRecord()->max_players;

  InstallRequest again = Vanilla("Same");
  again.max_players = old_port_marker + 1;  // tells the new record from the old
  ASSERT_FALSE(svc->Install(again));
  // The new record is on disk while the old server is still stopping.
  ASSERT_TRUE(h_.WaitFor([&] {
    auto r = h_.Store().Load("srv-same");
    return r.ok() && r->max_players == again.max_players;
  }));
  // On a slow machine the old process may have ended already, and then there is nothing left to
  // check.
  if (supervisor::SystemProcessQuery()->Identity(old_pid).ok()) {
    auto r = h_.Store().Load("srv-same");
    ASSERT_TRUE(r.ok());
    // The process can also end between the first look and the load, and the record may then
    // rightly name another pid or none. Asking again keeps that from failing the test.
    EXPECT_TRUE(r->pid == old_pid || !supervisor::SystemProcessQuery()->Identity(old_pid).ok())
        << "a running server that no record names";
  }
  svc->WaitForInstall();
  EXPECT_EQ(svc->StateWord(), "online");
  EXPECT_FALSE(supervisor::SystemProcessQuery()->Identity(old_pid).ok());
  // Once the install is done the record names the new process, not the pid carried over while the
  // old one was stopping.
  const int64_t new_pid = h_.Store().Load("srv-same")->pid;
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  ASSERT_FALSE(svc->StopServer());
}

TEST_F(InstallTest, ReadyTimeoutStopsTheServerThroughItsLadder) {
  // The server prints a line but never the ready one, so only the 200 ms limit can end the wait.
  installer_->ServerArgs({"--say", "Starting minecraft server"});
  auto svc = Make(200ms);
  ASSERT_FALSE(svc->Install(Vanilla("Slow")));
  svc->WaitForInstall();
  auto progress = h_.out.Events(kEventInstallProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["line"]["text"], "install failed: server did not report ready within 200ms");
  EXPECT_NE(h_.Logs().find("msg=\"install failed\" stage=ready"), std::string::npos);
  // No process runs behind the word "stopped": the ladder's "stop" ended it.
  EXPECT_EQ(svc->StateWord(), "stopped");
  // RunInstall calls StopServer before it reports the failure, so the process has ended by the
  // time the install has.
  EXPECT_FALSE(svc->IsServerRunning());
  EXPECT_TRUE(h_.out.HasConsole("stopping server")) << "ended by its \"stop\" command, not killed";
  // The record lets go of the process once the supervisor has seen it end.
  ASSERT_TRUE(h_.WaitFor([&] {
    // The supervisor's own "stopped" event may arrive after the install ends, so the record is
    // polled rather than read once.
    auto saved = h_.Store().Load("srv-slow");
    return saved.ok() && saved->pid == 0;
  })) << h_.Logs();
  EXPECT_EQ(h_.Store().Load("srv-slow")->last_state, "stopped");
  const std::vector<std::string> states = h_.out.ReportStates("srv-slow");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "stopped");

  // The person can start it again.
  ASSERT_FALSE(svc->StartServer());
  // The pid shows that the launch has happened, so the stop below acts on a real process.
  ASSERT_TRUE(h_.WaitFor([&] { return svc->CurrentRecord()->pid > 0; }));
  ASSERT_FALSE(svc->StopServer());
}

// Quitting the agent while an install waits for the server to come up is no
// install failure: the record keeps the process, and the next agent adopts
// that one process, which it can stop.
TEST_F(InstallTest, QuitDuringTheReadyWaitLeavesTheServerToTheNextAgent) {
  installer_->ServerArgs({"--say", "Starting minecraft server"});
  // Ten minutes is far longer than the test runs, so the ready wait can end only through the quit.
  auto svc = Make(10min);
  ASSERT_FALSE(svc->Install(Vanilla("Patient")));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.out.HasConsole("Starting minecraft server"); }));
  // The console line above came from the server itself, so it has been launched and its pid can be
  // read.
  const int64_t pid = svc->CurrentRecord()->pid;
  ASSERT_GT(pid, 0);
  // Ending the agent ends the context the ready wait runs under. The failure path sees this and
  // only logs and releases the lease, without stopping the server or reporting it stopped.
  svc.reset();  // the agent ends

  auto saved = h_.Store().Load("srv-patient");
  ASSERT_TRUE(saved.ok());
  // The server never reported ready, so its last saved state is "starting".
  EXPECT_EQ(saved->last_state, "starting");
  EXPECT_EQ(saved->pid, pid);
  EXPECT_TRUE(supervisor::SystemProcessQuery()->Identity(pid).ok()) << "the server runs on";
  EXPECT_EQ(h_.Logs().find("msg=\"install failed\""), std::string::npos) << h_.Logs();
  EXPECT_NE(h_.Logs().find("msg=\"install interrupted: the agent is stopping\" stage=ready"),
            std::string::npos);
  for (const auto& r : h_.out.Reports()) EXPECT_NE(r.state, "stopped") << r.detail;

  auto next = Make(10min);
  EXPECT_TRUE(h_.WaitFor([&] { return next->StateWord() == "starting"; })) << next->StateWord();
  // The same pid shows that the running process was adopted and no new one was launched.
  EXPECT_EQ(next->CurrentRecord()->pid, pid);
  EXPECT_TRUE(next->IsServerRunning());
  // Starting again does not launch a second copy.
  ASSERT_FALSE(next->StartServer());
  EXPECT_EQ(next->CurrentRecord()->pid, pid);
  ASSERT_FALSE(next->StopServer());
  // The second agent can stop a process that it did not start.
  EXPECT_FALSE(supervisor::SystemProcessQuery()->Identity(pid).ok());
}

// The installed "Java" is a start script that execs the server: the record
// follows the program the process runs, and an agent that finds the process
// recorded under the script's image (saved right after the spawn) still
// adopts it, by pid and creation time.
TEST_F(InstallTest, ServerStartedThroughAnExecingScriptIsAdoptedByItsProcess) {
  auto svc = Make();
  ASSERT_FALSE(svc->Install(Vanilla("Exec")));
  svc->WaitForInstall();
  ASSERT_EQ(svc->StateWord(), "online");
  // The recorded image is a resolved path, so symbolic links are resolved here before comparing.
  const std::string server = fs::canonical(test::FakeServerPath()).string();
  auto saved = h_.Store().Load("srv-exec");
  ASSERT_TRUE(saved.ok());
  // The process began as the shell running the script; by the time it is online the record names
  // the program it changed to.
  EXPECT_EQ(saved->process_exe, server);
  const int64_t pid = saved->pid;
  // The server runs on after this, and with the first agent gone nothing overwrites the record
  // edited below.
  svc.reset();

  // What an agent killed right after the spawn leaves: the shell's image.
  saved->process_exe = fs::canonical("/bin/sh").string();
  saved->last_state = "starting";
  ASSERT_FALSE(h_.Store().Save(*saved));
  auto next = Make();
  EXPECT_TRUE(h_.WaitFor([&] { return next->StateWord() == "starting"; })) << next->StateWord();
  EXPECT_EQ(next->CurrentRecord()->pid, pid);
  // The adopting agent corrects the stale image in the saved record, which may take a moment.
  EXPECT_TRUE(h_.WaitFor([&] { return h_.Store().Load("srv-exec")->process_exe == server; }))
      << h_.Store().Load("srv-exec")->process_exe;
  EXPECT_NE(h_.Logs().find("msg=\"ui: adopted server process runs another program than recorded\""),
            std::string::npos);
  // A different image under the same pid must not be taken for a server that died and had its pid
  // reused.
  EXPECT_EQ(h_.Logs().find("crashed while the agent was away"), std::string::npos);
  ASSERT_FALSE(next->StopServer());
  EXPECT_FALSE(supervisor::SystemProcessQuery()->Identity(pid).ok());
}

TEST_F(InstallTest, DashboardRequestsMapOntoInstalls) {
  // Every accepted request ends at the engine, which has by then kept the values it was given. No
  // server is started, so the rows need no stop.
  installer_->Fail(Error("stop here"));
  auto svc = Make();
  struct Row {
    std::string name;
    agentctrl::InstallRequest req;
    // Empty when the request is accepted; the engine's failure comes later and is not part of this
    // result.
    std::string err;        // synchronous error
    std::string server_id;  // of the reports
    std::string dir;        // server directory below servers
    std::string motd;
    std::string max_players;
  };
  agentctrl::InstallRequest base;
  base.recipe_id = "minecraft-java";
  base.eula_accepted = true;
  auto with = [&](std::map<std::string, std::string> values, std::string server_id = "") {
    agentctrl::InstallRequest r = base;
    r.values = std::move(values);
    r.server_id = std::move(server_id);
    return r;
  };
  agentctrl::InstallRequest no_recipe = base;
  no_recipe.recipe_id = "";
  agentctrl::InstallRequest no_consent = base;
  no_consent.eula_accepted = false;
  // The name comes first, then the motd, then "My <recipe> server". A server id from the dashboard
  // is kept, but the directory still comes from the name: "srv-42" lives in "castle". "7x" is not
  // wholly a number, so it counts as 0 and becomes the recommended 10, while "7" is taken as it
  // is.
  const std::vector<Row> rows{
      {"name blank, motd", with({{"name", "   "}, {"motd", "Friday night"}}), "", "srv-friday-night",
       "friday-night", "Friday night", "10"},
      {"nothing", with({}), "", "srv-my-minecraft-java-server", "my-minecraft-java-server",
       "My minecraft-java server", "10"},
      {"server id and players", with({{"name", "Castle"}, {"max-players", "7"}}, "srv-42"), "", "srv-42",
       "castle", "Castle", "7"},
      {"players not a number", with({{"name", "Castle"}, {"max-players", "7x"}}), "", "srv-castle", "castle",
       "Castle", "10"},
      {"no recipe", no_recipe, "ui: install needs a recipe id", "", "", "", ""},
      {"no consent", no_consent,
       "this game's terms require explicit acceptance ([https://aka.ms/MinecraftEULA]); tick the consent box "
       "to "
       "continue",
       "", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reports pile up over the rows, so each row looks only at those added after this count.
    const size_t before = h_.out.Reports().size();
    Error e = svc->InstallServer(row.req);
    svc->WaitForInstall();
    EXPECT_EQ(e.message(), row.err);
    if (!row.err.empty()) {
      EXPECT_EQ(h_.out.Reports().size(), before);
      continue;
    }
    auto reports = h_.out.Reports();
    // One "installing" report and one for the engine's failure.
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(reports[before].server_id, row.server_id);
    EXPECT_EQ(reports[before].state, "installing");
    recipes::ExecEnv env = installer_->Env();
    EXPECT_EQ(env.server_dir, (h_.tmp.Path() / "servers" / row.dir).string());
    EXPECT_EQ(env.config_values["motd"], row.motd);
    EXPECT_EQ(env.config_values["max-players"], row.max_players);
    for (const auto& step : installer_->Recipe().install) {
      if (step.mojang_java_server) {
        // A request without a version is passed on as "latest_release", which pins nothing, so the
        // step keeps the recipe's own value.
        EXPECT_EQ(step.mojang_java_server->version, "latest_release");
      }
    }
  }
  EXPECT_NE(h_.Logs().find("msg=\"consent: dashboard install consent recorded\" game=minecraft-java"),
            std::string::npos);
}

}  // namespace
}  // namespace hv::ui
