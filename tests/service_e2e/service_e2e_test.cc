// A linked `hv-agent -headless` as a whole process, driven through the Node
// gateway the way the dashboard drives it: the built-in minecraft-java
// recipe installed from loopback stand-ins of Mojang, Adoptium and GitHub at
// their real host names (a private network namespace of this test process),
// the game run through the stand-in Java runtime, its states and console
// lines read back from the gateway; re-adoption of a server that outlived
// the agent; the destructive-command guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devicelink/token_file.h"
#include "serverstate/serverstate.h"
#include "service_e2e/dashboard.h"
#include "service_e2e/world.h"
#include "support/child_process.h"

namespace hv::service_e2e {
namespace {

using testing::ChildProcess;
using Json = nlohmann::json;

constexpr char kServer[] = "srv-e2e-world";
constexpr char kReconnected[] =
    "[Agent] Reconnected to your running server (pid %d). Console history and commands are unavailable until "
    "the next restart.";

// What the stand-in runtime passes to the fake game server: two players
// online (Steve and Alex) in every status answer, SIGPIPE left as the agent
// hands it over, running on when its console goes away, an autosave line
// every 200 ms (so that a console nobody reads is noticed at once), and a
// lifetime far beyond any test.
constexpr char kGameFlags[] =
    "--players 2 --sample Steve,Alex --native --console-eof-continues --chatter-ms 200 --max-lifetime-ms "
    "900000";

// The namespace, the authority and the publishers, once per test process.
class World : public ::testing::Environment {
 public:
  void SetUp() override { world.Open(HV_FAKEGAME, kGameFlags); }
  void TearDown() override { world.Close(); }

  static World* instance;
  PublishedWorld world;
};
World* World::instance = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

std::string Format(const char* pattern, long pid) {
  std::string s = pattern;
  return s.replace(s.find("%d"), 2, std::to_string(pid));
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!World::instance->world.Skip().empty()) GTEST_SKIP() << World::instance->world.Skip();
    ASSERT_TRUE(fs::exists(fs::path(std::getenv("HV_SOURCE_DIR")) / "tests/node/node_modules/@grpc/grpc-js"))
        << "run: npm ci --prefix tests/node";
    work_ = std::make_unique<fakepub::TempDir>();
    // The token store and the agent find the data directory through ProgramData.
    ::setenv("ProgramData", (work_->Path() / "data").c_str(), 1);
    tokens::DeviceToken t;
    t.device_id = "dev-service-e2e";
    t.refresh_token = "refresh-service-e2e";
    t.scopes = std::vector<std::string>{"agent"};
    t.obtained_at = std::chrono::system_clock::now();
    ASSERT_TRUE(devicelink::StoreToken(t).ok());
    dash_ = std::make_unique<Dashboard>();
    ASSERT_NE(dash_->Port(), 0) << "the Node gateway did not start";
    fakepub::WriteFile(Data() / "config.json",
                       Json{{"gateway_addr", "127.0.0.1:" + std::to_string(dash_->Port())}}.dump());
    StartAgent();
  }

  void TearDown() override {
    agent_.reset();
    // Servers run in sessions of their own and outlive the agent by design.
    if (work_) {
      for (pid_t pid : ProcessesUnder(work_->Path())) ::kill(pid, SIGKILL);
      const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
      while (!ProcessesUnder(work_->Path()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    dash_.reset();
    work_.reset();
    ::unsetenv("ProgramData");
  }

  fs::path Data() const { return work_->Path() / "data" / "Halvorn"; }

  // Starts the agent and waits for its session's hello.
  void StartAgent() {
    const int hellos = dash_->Hellos();
    agent_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{HV_AGENT_BIN, "-headless"},
                                       std::map<std::string, std::optional<std::string>>{
                                           {"ProgramData", (work_->Path() / "data").string()},
                                           {"HALVORN_GATEWAY_INSECURE", "1"},
                                           {"SSL_CERT_FILE", World::instance->world.Ca().ca_file().string()},
                                           {"SENTRY_DSN", std::nullopt}},
                                       work_->Path().string());
    ASSERT_TRUE(dash_->WaitUntil([&] { return dash_->HellosLocked() > hellos; })) << agent_->Err();
    session_ = dash_->Hellos() - 1;
  }

  // The state words reported for kServer, from report number `from` on;
  // the player poll's reports (source "slp") are counts, not transitions.
  std::vector<std::string> States(size_t from = 0) {
    std::vector<std::string> out;
    const auto reports = dash_->Reports();
    for (size_t i = from; i < reports.size(); ++i) {
      if (reports[i].server_id == kServer && reports[i].source.empty()) out.push_back(reports[i].status);
    }
    return out;
  }
  // Waits for a report of `word` for kServer at or after report `from`.
  bool WaitState(const std::string& word, size_t from) {
    return dash_->WaitUntil([&] {
      const auto& r = dash_->ReportsLocked();
      return std::any_of(r.begin() + static_cast<long>(std::min(from, r.size())), r.end(),
                         [&](const Report& x) { return x.server_id == kServer && x.status == word; });
    });
  }
  // Waits for a console line containing `piece` in the current session.
  bool WaitLog(const std::string& piece) {
    return dash_->WaitUntil([&] {
      return std::any_of(dash_->LogsLocked().begin(), dash_->LogsLocked().end(), [&](const LogLine& l) {
        return l.session == session_ && l.text.find(piece) != std::string::npos;
      });
    });
  }
  // Console lines of the current session containing `piece`.
  std::vector<LogLine> LogsWith(const std::string& piece) {
    std::vector<LogLine> out;
    for (const auto& l : dash_->Logs()) {
      if (l.session == session_ && l.text.find(piece) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // The persisted record's process id of kServer (0 when none).
  long RecordedPid() {
    serverstate::Store store(Data() / "serverstate");
    auto rec = store.Load(kServer);
    return rec.ok() ? static_cast<long>(rec->pid) : 0;
  }

  static Json Console(const std::string& line, bool confirmed, const std::string& server = kServer) {
    return Json{{"type", "COMMAND_TYPE_CONSOLE"},
                {"server_id", server},
                {"console_line", line},
                {"console_confirmed", confirmed}};
  }
  static Json Simple(const std::string& type) { return Json{{"type", type}, {"server_id", kServer}}; }

  // INSTALL with the owner's consent, up to the first report of two players
  // from the Server List Ping.
  void InstallAndWaitForPlayers() {
    const size_t from = dash_->Reports().size();
    const Json r = dash_->Run({{"type", "COMMAND_TYPE_INSTALL"},
                               {"server_id", kServer},
                               {"recipe_id", "minecraft-java"},
                               {"config_values", {{"name", "E2E World"}}},
                               {"consent",
                                {{"eula_accepted", true},
                                 {"consented_by", "owner@example.com"},
                                 {"consented_at", {{"seconds", "1797400000"}, {"nanos", 0}}}}}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << agent_->Err();
    ASSERT_TRUE(WaitState("online", from)) << ::testing::PrintToString(States(from)) << agent_->Err();
    ASSERT_TRUE(WaitPlayers(from)) << agent_->Err();
  }
  bool WaitPlayers(size_t from) {
    return dash_->WaitUntil([&] {
      const auto& r = dash_->ReportsLocked();
      return std::any_of(
          r.begin() + static_cast<long>(std::min(from, r.size())), r.end(), [](const Report& x) {
            return x.server_id == kServer && x.status == "online" && x.player_count == 2 && x.source == "slp";
          });
    });
  }

  void ExpectResult(const Json& result, bool ok, const std::string& error_class, const std::string& detail) {
    EXPECT_EQ(result.value("ok", false), ok) << result.dump();
    EXPECT_EQ(result.value("error_class", ""), error_class) << result.dump();
    EXPECT_EQ(result.value("detail", ""), detail) << result.dump();
  }

  // How many write calls `pid` has made (-1 when unknown).
  static long WriteCalls(pid_t pid) {
    std::istringstream io(fakepub::FileText("/proc/" + std::to_string(pid) + "/io"));
    for (std::string key, value; io >> key >> value;) {
      if (key == "syscw:") return std::stol(value);
    }
    return -1;
  }

  // Waits until `pid` no longer runs; false at the ceiling.
  static bool WaitGone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
    while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !Alive(pid);
  }

  void InterruptAndExpectCleanExit() {
    ASSERT_TRUE(agent_->Running()) << agent_->Err();
    agent_->Signal(SIGINT);
    std::optional<int> status = agent_->Wait();
    if (!status) status = agent_->Wait();  // a sanitizer report takes its time
    EXPECT_EQ(status, 0) << agent_->Err();
  }

  std::unique_ptr<fakepub::TempDir> work_;
  std::unique_ptr<Dashboard> dash_;
  std::unique_ptr<ChildProcess> agent_;
  int session_ = 0;
};

// Install, console, stop, start and restart, as the dashboard sends them.
TEST_F(ServiceE2E, InstallRunAndCommandAServerFromTheDashboard) {
  // Without the owner's consent nothing is installed or reported.
  const Json refused = dash_->Run({{"type", "COMMAND_TYPE_INSTALL"},
                                   {"server_id", kServer},
                                   {"recipe_id", "minecraft-java"},
                                   {"config_values", {{"name", "E2E World"}}}});
  ExpectResult(
      refused, false, "command_failed",
      "this game's terms require explicit acceptance ([https://aka.ms/MinecraftEULA]); tick the consent "
      "box to continue");
  EXPECT_TRUE(States().empty());

  ASSERT_NO_FATAL_FAILURE(InstallAndWaitForPlayers());
  // installing → starting → online, then the ping's count.
  const std::vector<std::string> states = States();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 3),
            (std::vector<std::string>{"installing", "starting", "online"}));
  const std::vector<Report> reports = dash_->Reports();
  const auto players =
      std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.source == "slp"; });
  ASSERT_NE(players, reports.end());
  EXPECT_EQ(players->player_count, 2);
  EXPECT_EQ(players->status, "online");
  for (const Report& r : reports) {
    if (r.source.empty()) {
      EXPECT_EQ(r.player_count, -1) << r.status;
    }
  }

  // The recipe ran as written: Mojang's jar, the accepted EULA, the runtime
  // from Adoptium's list, in the servers directory named after the world.
  const fs::path srv = Data() / "servers" / "e2e-world";
  EXPECT_EQ(fakepub::FileText(srv / "eula.txt"), "eula=true\n");
  EXPECT_EQ(fakepub::FileText(srv / "server.jar").substr(0, 2), "PK");
  const std::vector<std::string> requests = World::instance->world.Net().Requests();
  for (const std::string want :
       {"GET piston-meta.mojang.com/mc/game/version_manifest_v2.json 200",
        "GET piston-data.mojang.com/v1/objects/", "GET api.adoptium.net/v3/assets/latest/",
        "GET github.com/adoptium/temurin21-binaries/releases/download/"}) {
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [&](const std::string& r) { return r.starts_with(want); }))
        << want << "\n"
        << ::testing::PrintToString(requests);
  }
  for (const std::string& r : requests) EXPECT_TRUE(r.ends_with(" 200")) << r;
  const long pid = RecordedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            Data() / "runtimes" / "java-21" / "jdk-21.0.5+11-jre" / "bin" / "java");
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid) << "the server leads a session of its own";

  // Console lines numbered from 1, batch after batch without a gap.
  ASSERT_TRUE(WaitLog("Done (1.234s)! For help")) << agent_->Err();
  {
    const std::vector<Batch> batches = dash_->Batches();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.front().first_seq, 1u);
    for (size_t i = 1; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].first_seq, batches[i - 1].first_seq + batches[i - 1].lines) << i;
    }
    EXPECT_FALSE(LogsWith("Starting minecraft server version 1.21.4").empty());
  }

  // A console line reaches the server's standard input.
  ExpectResult(dash_->Run(Console("say hi", false)), true, "", "");
  ASSERT_TRUE(WaitLog("]: [Server] hi")) << agent_->Err();
  EXPECT_FALSE(LogsWith("> say hi").empty());

  // "stop" typed on the console needs the owner's confirmation...
  ExpectResult(dash_->Run(Console("stop", false)), false, "needs_confirm",
               "agentctrl: destructive command requires confirmation");
  // ...and, confirmed, reaches the server, which ends by itself: for the
  // supervisor an end nobody asked for is a crash, and it starts the server
  // again.
  size_t from = dash_->Reports().size();
  ExpectResult(dash_->Run(Console("stop", true)), true, "", "");
  ASSERT_TRUE(WaitLog("]: Stopping server")) << agent_->Err();
  ASSERT_TRUE(WaitState("online", from)) << ::testing::PrintToString(States(from)) << agent_->Err();
  EXPECT_EQ(States(from), (std::vector<std::string>{"crashed", "starting", "online"}));

  // STOP: stopping → stopped, and the process is gone.
  const long before_stop = RecordedPid();
  ASSERT_GT(before_stop, 0);
  from = dash_->Reports().size();
  ExpectResult(dash_->Run(Simple("COMMAND_TYPE_STOP")), true, "", "");
  ASSERT_TRUE(WaitState("stopped", from)) << agent_->Err();
  EXPECT_EQ(States(from), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_FALSE(Alive(static_cast<pid_t>(before_stop)));
  EXPECT_EQ(RecordedPid(), 0);
  // A console line for a stopped server.
  ExpectResult(dash_->Run(Console("say anyone?", false)), false, "server_offline",
               "agentctrl: server is not running");

  // START: starting → online.
  from = dash_->Reports().size();
  ExpectResult(dash_->Run(Simple("COMMAND_TYPE_START")), true, "", "");
  ASSERT_TRUE(WaitState("online", from)) << agent_->Err();
  EXPECT_EQ(States(from), (std::vector<std::string>{"starting", "online"}));
  const long started = RecordedPid();
  EXPECT_GT(started, 0);
  EXPECT_NE(started, before_stop);

  // RESTART: the server stops by request and starts again, no crash.
  from = dash_->Reports().size();
  ExpectResult(dash_->Run(Simple("COMMAND_TYPE_RESTART")), true, "", "");
  ASSERT_TRUE(WaitState("online", from)) << ::testing::PrintToString(States(from)) << agent_->Err();
  const std::vector<std::string> restart = States(from);
  EXPECT_EQ(restart.front(), "stopping") << ::testing::PrintToString(restart);
  EXPECT_EQ(std::count(restart.begin(), restart.end(), "crashed"), 0) << ::testing::PrintToString(restart);
  EXPECT_EQ(restart.back(), "online") << ::testing::PrintToString(restart);
  const long restarted = RecordedPid();
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, started);
  EXPECT_FALSE(Alive(static_cast<pid_t>(started)));

  // Commands for a server this PC does not host.
  for (const Json& c : {Console("say hi", false, "srv-other"),
                        Json{{"type", "COMMAND_TYPE_STOP"}, {"server_id", "srv-other"}}}) {
    ExpectResult(dash_->Run(c), false, "unknown_server", "this PC is not hosting server srv-other");
  }
  EXPECT_TRUE(Alive(static_cast<pid_t>(restarted)));

  InterruptAndExpectCleanExit();
  // The agent's exit never takes the server down.
  EXPECT_TRUE(Alive(static_cast<pid_t>(restarted)));
}

// SIGKILL the agent while the server is online; the next agent adopts the
// very process.
TEST_F(ServiceE2E, AgentKilledWhileOnlineAdoptsItsServerAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallAndWaitForPlayers());
  const long pid = RecordedPid();
  ASSERT_GT(pid, 0);

  agent_->Signal(SIGKILL);
  ASSERT_EQ(agent_->Wait(), 128 + SIGKILL);
  // The server writes to a console nobody reads any more (its autosave
  // lines) and lives on: the agent handed it SIGPIPE ignored.
  const long writes = WriteCalls(static_cast<pid_t>(pid));
  ASSERT_GE(writes, 0);
  const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
  while (Alive(static_cast<pid_t>(pid)) && WriteCalls(static_cast<pid_t>(pid)) < writes + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Alive(static_cast<pid_t>(pid))) << "the server died with its console";
  const size_t from = dash_->Reports().size();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Alive(static_cast<pid_t>(pid)));

  ASSERT_TRUE(WaitLog(Format(kReconnected, pid))) << agent_->Err();
  EXPECT_EQ(LogsWith(Format(kReconnected, pid)).front().seq, LogsWith("").front().seq)
      << "the reconnect line is the new agent's first console line";
  ASSERT_TRUE(WaitState("online", from)) << agent_->Err();
  ASSERT_TRUE(WaitPlayers(from)) << agent_->Err();
  EXPECT_EQ(RecordedPid(), pid);
  EXPECT_TRUE(Alive(static_cast<pid_t>(pid)));
  const std::vector<std::string> states = States(from);
  EXPECT_EQ(std::count(states.begin(), states.end(), "crashed"), 0) << ::testing::PrintToString(states);

  // Its console input went with the old agent.
  ExpectResult(dash_->Run(Console("say hi", false)), false, "command_failed",
               "console is unavailable for this run; restart the server");
  ASSERT_TRUE(
      WaitLog("Commands are unavailable for this run (the agent reconnected to an already-running "
              "server). Restart the server to get the console back."));

  // The adopted process can still be stopped.
  const size_t stop_from = dash_->Reports().size();
  ExpectResult(dash_->Run(Simple("COMMAND_TYPE_STOP")), true, "", "");
  ASSERT_TRUE(WaitState("stopped", stop_from)) << agent_->Err();
  EXPECT_FALSE(Alive(static_cast<pid_t>(pid)));
  InterruptAndExpectCleanExit();
}

// The server dies while its agent is down: the next agent finds another
// process (or none) under the recorded pid and runs the crash policy, which
// starts the server again.
TEST_F(ServiceE2E, ServerThatDiedWhileTheAgentWasDownIsRestartedByTheCrashPolicy) {
  ASSERT_NO_FATAL_FAILURE(InstallAndWaitForPlayers());
  const long pid = RecordedPid();
  ASSERT_GT(pid, 0);

  agent_->Signal(SIGKILL);
  ASSERT_EQ(agent_->Wait(), 128 + SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(WaitGone(static_cast<pid_t>(pid)));

  const size_t from = dash_->Reports().size();
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(agent_->WaitErr("ui: server did not survive the agent restart; crash policy applied"))
      << agent_->Err();
  ASSERT_TRUE(WaitState("online", from)) << ::testing::PrintToString(States(from)) << agent_->Err();
  // "crashed" (from the crash policy, and again in the state report at
  // start when that comes later), then the restart after 5 s.
  const std::vector<std::string> states = States(from);
  ASSERT_GE(states.size(), 3u) << ::testing::PrintToString(states);
  EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
            (std::vector<std::string>{"crashed", "starting", "online"}));
  for (size_t i = 0; i + 3 < states.size(); ++i)
    EXPECT_EQ(states[i], "crashed") << ::testing::PrintToString(states);
  EXPECT_TRUE(LogsWith(Format(kReconnected, pid)).empty());
  const long restarted = RecordedPid();
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, pid);
  EXPECT_TRUE(Alive(static_cast<pid_t>(restarted)));
  InterruptAndExpectCleanExit();
}

// The destructive-command guard as the dashboard meets it.
TEST_F(ServiceE2E, DestructiveCommandsNeedConfirmation) {
  ASSERT_NO_FATAL_FAILURE(InstallAndWaitForPlayers());
  struct Case {
    std::string line;
    bool destructive;
  };
  const std::vector<Case> cases = {
      {"stop", true},       {"/stop", true},         {"minecraft:stop", true}, {"STOP", true},
      {"op Alex", true},    {"ban Steve", true},     {"whitelist off", true},  {"/op Alex", true},
      {"deop Alex", false}, {"whitelist on", false}, {"say stopwatch", false},
  };
  // Unconfirmed: the destructive ones come back needs_confirm and reach
  // nothing; the others reach the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Json r = dash_->Run(Console(c.line, false));
    if (c.destructive) {
      ExpectResult(r, false, "needs_confirm", "agentctrl: destructive command requires confirmation");
    } else {
      ExpectResult(r, true, "", "");
    }
  }
  // Lines with a line feed, a carriage return or another control character
  // inside are refused whole, confirmed or not.
  for (const std::string line : {"say hi\nstop", "say hi\rstop", "say hi\x1bstop"}) {
    for (bool confirmed : {false, true}) {
      SCOPED_TRACE(Json(line).dump() + (confirmed ? " confirmed" : ""));
      const Json r = dash_->Run(Console(line, confirmed));
      ExpectResult(r, false, "command_failed",
                   "ui: a console command must be one line without control characters");
    }
  }
  ExpectResult(dash_->Run(Console("say marker-1", false)), true, "", "");
  ASSERT_TRUE(WaitLog("]: [Server] marker-1"));
  EXPECT_FALSE(LogsWith("]: Made Alex no longer a server operator").empty());
  EXPECT_FALSE(LogsWith("]: Whitelist is now turned on").empty());
  EXPECT_FALSE(LogsWith("]: [Server] stopwatch").empty());
  for (const std::string refused :
       {"]: Made Alex a server operator", "]: Banned Steve", "]: Whitelist is now turned off",
        "]: Stopping server", "]: [Server] hi", "> op Alex", "> stop"}) {
    EXPECT_TRUE(LogsWith(refused).empty()) << refused;
  }

  // Confirmed, they are sent as typed.
  for (const std::string line : {"op Alex", "ban Steve", "whitelist off"}) {
    ExpectResult(dash_->Run(Console(line, true)), true, "", "");
  }
  ExpectResult(dash_->Run(Console("say marker-2", false)), true, "", "");
  ASSERT_TRUE(WaitLog("]: [Server] marker-2"));
  for (const std::string answer :
       {"]: Made Alex a server operator", "]: Banned Steve: Banned by an operator.",
        "]: Whitelist is now turned off"}) {
    EXPECT_FALSE(LogsWith(answer).empty()) << answer;
  }
  EXPECT_EQ(States().back(), "online");
  InterruptAndExpectCleanExit();
}

}  // namespace
}  // namespace hv::service_e2e
