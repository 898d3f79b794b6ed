// The agent treated the way a PC treats it: a linked `hv-agent -headless`
// installs, backs up, restores, stops, starts and restarts a server (driven
// through the Node gateway and the page bridge) while the test kills it with
// SIGKILL, or quits it with SIGINT, at random moments, and starts it again.
// After every start of the agent:
//   - at most one server process runs on the world;
//   - a running server is the one the agent's record names (adopted), never
//     a process nobody supervises;
//   - after a cut restore, the world is whole: exactly the previous one or
//     exactly the archive's;
//   - every backup archive there is verifies (Info-ZIP's unzip -t, and
//     Python's zipfile against its manifest and sidecar);
//   - no temporary file, journal or staging directory is left.
//
// HV_CHAOS_SEED and HV_CHAOS_ROUNDS choose the run (CI: a fixed seed and a
// few rounds; by hand, hundreds). The rounds run and the faults survived are
// printed at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "core/digest.h"
#include "devicelink/token_file.h"
#include "serverstate/serverstate.h"
#include "service_e2e/dashboard.h"
#include "service_e2e/world.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/page_client.h"

namespace hv::service_e2e {
namespace {

using testing::ChildProcess;
using testing::Eventually;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kServer[] = "srv-chaos";
constexpr char kWorldDir[] = "chaos";  // the slug of the world name "Chaos"

// The stand-in server keeps a world it saves on autosave, on "save-all" and
// on "stop", answers the backup's quiesce as the real server does, and
// outlives a console nobody reads.
constexpr char kGameFlags[] =
    "--players 1 --sample Steve --native --console-eof-continues --chatter-ms 500 --world --max-lifetime-ms "
    "3600000";

class World : public ::testing::Environment {
 public:
  // The runtime's java is a launcher script that execs the server, so the
  // recorded image changes under the agent's feet.
  void SetUp() override { world.Open(HV_FAKEGAME, kGameFlags, JavaLauncher::kExecScript); }
  void TearDown() override { world.Close(); }
  static World* instance;
  PublishedWorld world;
};
World* World::instance = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Path (relative, "/") -> SHA-256 of every file below `dir`.
std::map<std::string, std::string> FileHashes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    out[fs::relative(it->path(), dir).generic_string()] =
        FileDigestHex(it->path(), DigestAlgo::kSha256).value_or("?");
  }
  return out;
}

// The sidecar manifest beside an archive: "x.zip" -> "x.manifest.json".
fs::path SidecarOf(const fs::path& archive) {
  fs::path side = archive;
  side.replace_extension(".manifest.json");
  return side;
}

int Shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

enum class Action { kInstall, kBackup, kRestore, kStop, kStart, kRestart };

std::string_view ActionWord(Action a) {
  switch (a) {
    case Action::kInstall:
      return "install";
    case Action::kBackup:
      return "backup";
    case Action::kRestore:
      return "restore";
    case Action::kStop:
      return "stop";
    case Action::kStart:
      return "start";
    case Action::kRestart:
      return "restart";
  }
  return "?";
}

class Chaos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!World::instance->world.Skip().empty()) GTEST_SKIP() << World::instance->world.Skip();
    ASSERT_TRUE(fs::exists(fs::path(std::getenv("HV_SOURCE_DIR")) / "tests/node/node_modules/@grpc/grpc-js"))
        << "run: npm ci --prefix tests/node";
    work_ = std::make_unique<fakepub::TempDir>();
    ::setenv("ProgramData", (work_->Path() / "data").c_str(), 1);
    tokens::DeviceToken t;
    t.device_id = "dev-chaos";
    t.refresh_token = "refresh-chaos";
    t.scopes = std::vector<std::string>{"agent"};
    t.obtained_at = std::chrono::system_clock::now();
    ASSERT_TRUE(devicelink::StoreToken(t).ok());
    dash_ = std::make_unique<Dashboard>(/*keep_log_text=*/false);
    ASSERT_NE(dash_->Port(), 0) << "the Node gateway did not start";
    fakepub::WriteFile(Data() / "config.json",
                       Json{{"gateway_addr", "127.0.0.1:" + std::to_string(dash_->Port())}}.dump());
  }

  void TearDown() override {
    agent_.reset();
    if (work_) {
      for (pid_t pid : ProcessesUnder(work_->Path())) ::kill(pid, SIGKILL);
      const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
      while (!ProcessesUnder(work_->Path()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
    }
    dash_.reset();
    work_.reset();
    ::unsetenv("ProgramData");
  }

  fs::path Data() const { return work_->Path() / "data" / "Halvorn"; }
  fs::path ServerDir() const { return Data() / "servers" / kWorldDir; }
  fs::path BackupDir() const { return Data() / "backups" / kServer; }

  // Starts the agent, waits for its session and admits a page.
  void StartAgent() {
    const int hellos = dash_->Hellos();
    const std::string old_url = testing::FileText(Data() / "ui-url");
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{HV_AGENT_BIN, "-headless"},
        testing::EnvChanges{{"ProgramData", (work_->Path() / "data").string()},
                            {"HALVORN_GATEWAY_INSECURE", "1"},
                            {"SSL_CERT_FILE", World::instance->world.Ca().ca_file().string()},
                            {"SENTRY_DSN", std::nullopt}},
        work_->Path().string());
    ASSERT_TRUE(dash_->WaitUntil([&] { return dash_->HellosLocked() > hellos; })) << agent_->Err();
    page_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string url = testing::FileText(Data() / "ui-url");
      if (!url.empty() && url != old_url) {
        auto page = std::make_unique<testing::PageClient>(url.substr(0, url.find('\n')));
        if (page->Admitted()) {
          page_ = std::move(page);
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(page_) << "the page was not admitted\n" << agent_->Err();
  }

  std::optional<serverstate::Record> SavedRecord() {
    auto r = serverstate::Store(Data() / "serverstate").Load(kServer);
    if (!r.ok()) return std::nullopt;
    return *r;
  }

  // The page's view of the server's state word ("" when nothing is mounted).
  std::string PageState() {
    auto snap = page_->Call("SubscribeServer");
    if (!snap || !snap->contains("result") || !(*snap)["result"].is_object()) return "";
    return (*snap)["result"].value("state", "");
  }

  // Waits for a state report of `word` for the server after report `from`.
  bool WaitState(const std::string& word, size_t from) {
    return dash_->WaitUntil([&] {
      const auto& r = dash_->ReportsLocked();
      return std::any_of(r.begin() + static_cast<long>(std::min(from, r.size())), r.end(),
                         [&](const Report& x) { return x.server_id == kServer && x.status == word; });
    });
  }

  // --- What must hold after every start of the agent ----------------------

  void CheckServerProcesses() {
    const std::vector<pid_t> running = ProcessesUnder(work_->Path() / "data");
    ASSERT_LE(running.size(), 1u) << "two servers run on one world";
    if (running.empty()) return;
    const pid_t pid = running.front();
    // The agent has adopted it (or started it) before its session began:
    // its record names it. A server that is just ending may leave.
    const auto deadline = std::chrono::steady_clock::now() + kHangCeiling;
    bool named = false;
    while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
      auto rec = SavedRecord();
      if (rec && rec->pid == pid) {
        named = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!Alive(pid)) return;
    ASSERT_TRUE(named) << "server process " << pid << " runs and no record names it";
    const std::string state = PageState();
    EXPECT_TRUE(state == "starting" || state == "online" || state == "stopping" || !Alive(pid))
        << "server process " << pid << " runs while the agent says " << state;
    ++adopted_or_running_;
  }

  void CheckNoLeftovers() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Data(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string rel = fs::relative(it->path(), Data()).generic_string();
      if (rel.starts_with("runtimes/") && it.depth() > 2) {
        it.disable_recursion_pending();  // the runtime's own files
        continue;
      }
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "temporary file left: " << rel;
      EXPECT_FALSE(name.ends_with(".zip.tmp") || name.ends_with(".manifest.json.tmp"))
          << "half-written backup left: " << rel;
      EXPECT_FALSE(name.ends_with(".pending.json")) << "restore journal left: " << rel;
      EXPECT_FALSE(name.ends_with(".staging")) << "restore staging left: " << rel;
    }
  }

  void CheckArchives() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(BackupDir(), ec)) {
      const fs::path archive = e.path();
      // An archive never changes once it is there: each is checked once.
      if (archive.extension() != ".zip" || !verified_.insert(archive.filename().string()).second) continue;
      const fs::path sidecar = SidecarOf(archive);
      EXPECT_TRUE(fs::exists(sidecar)) << archive;
      EXPECT_EQ(Shell("unzip -tq '" + archive.string() + "' >/dev/null"), 0) << archive;
      EXPECT_EQ(Shell("python3 " + std::string(std::getenv("HV_SOURCE_DIR")) +
                      "/tests/fixtures/backup/check_archive.py '" + archive.string() + "' '" +
                      sidecar.string() + "' >/dev/null"),
                0)
          << archive;
    }
  }

  // After a restore that may have been cut: the world is one of the two.
  void CheckRestoredWorld() {
    if (!restore_) return;
    const auto now = FileHashes(ServerDir() / "world");
    const bool previous = now == restore_->before;
    const bool restored = now == restore_->archived;
    EXPECT_TRUE(previous || restored) << "the world is neither the previous one nor the archive's";
    (restored ? restores_done_ : restores_rolled_back_) += 1;
    restore_.reset();
  }

  void CheckAfterStart() {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(CheckServerProcesses());
    const auto t1 = std::chrono::steady_clock::now();
    CheckNoLeftovers();
    const auto t2 = std::chrono::steady_clock::now();
    CheckArchives();
    const auto t3 = std::chrono::steady_clock::now();
    CheckRestoredWorld();
    if (std::getenv("HV_CHAOS_VERBOSE") != nullptr) {
      auto ms = [](auto d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      std::fprintf(stderr, "checks: processes %ld ms, leftovers %ld ms, archives %ld ms\n", ms(t1 - t0),
                   ms(t2 - t1), ms(t3 - t2));
    }
  }

  // --- Actions -------------------------------------------------------------

  void SendInstall() {
    dash_->Send({{"type", "COMMAND_TYPE_INSTALL"},
                 {"server_id", kServer},
                 {"recipe_id", "minecraft-java"},
                 {"config_values", {{"name", "Chaos"}}},
                 {"consent",
                  {{"eula_accepted", true},
                   {"consented_by", "owner@example.com"},
                   {"consented_at", {{"seconds", "1797400000"}, {"nanos", 0}}}}}});
  }
  void Send(const std::string& type) { dash_->Send({{"type", type}, {"server_id", kServer}}); }

  // Before a backup (no cut here): the server stopped, or restarted by this
  // agent and online.
  void PrepareBackup(std::mt19937& rng) {
    const size_t from = dash_->Reports().size();
    if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
      if (PageState() == "stopped") return;
      Send("COMMAND_TYPE_STOP");
      ASSERT_TRUE(WaitState("stopped", from)) << agent_->Err();
      return;
    }
    Send("COMMAND_TYPE_RESTART");
    ASSERT_TRUE(WaitState("online", from)) << agent_->Err();
  }

  // Stops the server and waits for it (no cut here), then starts a restore
  // of a random archive on `runner`; answers false when there is nothing
  // to restore.
  bool BeginRestore(std::mt19937& rng, std::thread& runner) {
    auto list = page_->Call("ListBackups");
    if (std::getenv("HV_CHAOS_VERBOSE") != nullptr)
      std::fprintf(stderr, "ListBackups: %s\n", list ? list->dump().c_str() : "none");
    if (!list || !list->contains("result") || (*list)["result"].empty()) return false;
    const Json& infos = (*list)["result"];
    const std::string file = infos[std::uniform_int_distribution<size_t>(0, infos.size() - 1)(rng)]["file"];
    if (PageState() != "stopped") {
      const size_t from = dash_->Reports().size();
      Send("COMMAND_TYPE_STOP");
      if (!WaitState("stopped", from)) return false;
    }
    if (!ProcessesUnder(work_->Path() / "data").empty()) return false;
    auto archived = ArchivedWorld(BackupDir() / file);
    if (!archived) return false;
    restore_ = PendingRestore{FileHashes(ServerDir() / "world"), std::move(*archived)};
    runner = std::thread([page = *page_, file] { (void)page.Call("RestoreBackup", Json::array({file})); });
    return true;
  }

  // The world's files as the archive's manifest lists them.
  static std::optional<std::map<std::string, std::string>> ArchivedWorld(const fs::path& archive) {
    const auto side = backup::ParseManifest(testing::FileText(SidecarOf(archive)));
    if (!side.ok()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& f : side->files) {
      if (f.path.rfind("world/", 0) == 0) out[f.path.substr(6)] = f.sha256;
    }
    return out;
  }

  struct PendingRestore {
    std::map<std::string, std::string> before;    // the live world before the restore
    std::map<std::string, std::string> archived;  // the archive's world
  };

  std::unique_ptr<fakepub::TempDir> work_;
  std::unique_ptr<Dashboard> dash_;
  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<testing::PageClient> page_;
  std::optional<PendingRestore> restore_;
  std::set<std::string> verified_;  // archives checked so far
  int adopted_or_running_ = 0;
  int restores_done_ = 0;
  int restores_rolled_back_ = 0;
};

TEST_F(Chaos, AgentKilledOrQuitAtRandomMomentsLosesNoWorldAndLeavesNoServerAlone) {
  const uint32_t seed = EnvNumber("HV_CHAOS_SEED", 1);
  const uint32_t rounds = EnvNumber("HV_CHAOS_ROUNDS", 12);
  std::mt19937 rng(seed);
  std::map<std::string, int> cut;   // action -> rounds cut by SIGKILL
  std::map<std::string, int> quit;  // action -> rounds ended by SIGINT
  for (uint32_t round = 1; round <= rounds && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(CheckAfterStart());

    Action action = Action::kInstall;
    if (SavedRecord()) {
      static constexpr Action kChoices[] = {Action::kBackup,  Action::kBackup, Action::kRestore,
                                            Action::kRestore, Action::kStop,   Action::kStart,
                                            Action::kRestart, Action::kInstall};
      action = kChoices[std::uniform_int_distribution<size_t>(0, std::size(kChoices) - 1)(rng)];
    }
    std::thread runner;
    // How long the action may run before the agent goes: up to about its
    // own length, so that some rounds cut it and some let it finish.
    int64_t span_ms = 1500;
    switch (action) {
      case Action::kInstall:
        SendInstall();
        span_ms = 4000;
        break;
      case Action::kBackup:
        // A server this agent adopted has no console to pause its saves
        // through: back up a stopped server, or one restarted by this agent.
        ASSERT_NO_FATAL_FAILURE(PrepareBackup(rng));
        Send("COMMAND_TYPE_BACKUP");
        span_ms = 800;
        break;
      case Action::kRestore:
        span_ms = 300;
        if (!BeginRestore(rng, runner)) {
          action = Action::kBackup;
          ASSERT_NO_FATAL_FAILURE(PrepareBackup(rng));
          Send("COMMAND_TYPE_BACKUP");
          span_ms = 800;
        }
        break;
      case Action::kStop:
        Send("COMMAND_TYPE_STOP");
        break;
      case Action::kStart:
        Send("COMMAND_TYPE_START");
        break;
      case Action::kRestart:
        Send("COMMAND_TYPE_RESTART");
        break;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, span_ms)(rng)));
    const bool kill = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
    agent_->Signal(kill ? SIGKILL : SIGINT);
    std::optional<int> status = agent_->Wait();
    if (!status) status = agent_->Wait();  // a sanitizer report takes its time
    if (kill) {
      EXPECT_EQ(status, 128 + SIGKILL) << agent_->Err();
    } else {
      EXPECT_EQ(status, 0) << "a quit must end cleanly\n" << agent_->Err();
    }
    if (runner.joinable()) runner.join();
    ++(kill ? cut : quit)[std::string(ActionWord(action))];
    if (std::getenv("HV_CHAOS_VERBOSE") != nullptr) {
      std::fprintf(stderr, "round %u: %s, %s\n", round, std::string(ActionWord(action)).c_str(),
                   kill ? "killed" : "quit");
      std::istringstream lines(agent_->Err());
      for (std::string l; std::getline(lines, l);) {
        if (l.find("level=INFO msg=\"server state\"") == std::string::npos)
          std::fprintf(stderr, "  %s\n", l.c_str());
      }
    }
  }
  // The last agent finds everything in order too, and can stop its server.
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(CheckAfterStart());
  if (!ProcessesUnder(work_->Path() / "data").empty()) {
    auto stopped = page_->Call("StopServer");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, (Json{{"result", nullptr}})) << agent_->Err();
    EXPECT_TRUE(ProcessesUnder(work_->Path() / "data").empty());
  }
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();

  std::string summary = "chaos: seed " + std::to_string(seed) + ", " + std::to_string(rounds) + " rounds;";
  for (const auto& [what, n] : cut) summary += " " + what + " killed " + std::to_string(n) + ",";
  for (const auto& [what, n] : quit) summary += " " + what + " quit " + std::to_string(n) + ",";
  summary += " servers found running and supervised " + std::to_string(adopted_or_running_) +
             ", restores kept " + std::to_string(restores_done_) + ", restores rolled back " +
             std::to_string(restores_rolled_back_);
  std::printf("%s\n", summary.c_str());
}

// The server's java is a launcher script that execs the server: an agent
// killed at once after START (the script may not have exec'd yet) and one
// killed after the server came online both leave one process, which the
// next agent adopts by its pid and creation time and records by the program
// it runs now.
TEST_F(Chaos, ServerThatExecsIsAdoptedAfterAKillAtOnceAfterStartAndAfterOnline) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  size_t from = dash_->Reports().size();
  SendInstall();
  ASSERT_TRUE(WaitState("online", from)) << agent_->Err();
  from = dash_->Reports().size();
  Send("COMMAND_TYPE_STOP");
  ASSERT_TRUE(WaitState("stopped", from)) << agent_->Err();

  const fs::path server_program =
      Data() / "runtimes" / "java-21" / (std::string(fakepub::kJre21) + "-jre") / "bin" / "fakegame";
  auto expect_one_adopted = [&] {
    ASSERT_NO_FATAL_FAILURE(CheckServerProcesses());
    const std::vector<pid_t> running = ProcessesUnder(work_->Path() / "data");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(Eventually(
        [&] { return fs::read_symlink("/proc/" + std::to_string(running[0]) + "/exe") == server_program; }));
    EXPECT_EQ(agent_->Err().find("crashed while the agent was away"), std::string::npos) << agent_->Err();
    EXPECT_NE(agent_->Err().find("ui: adopted running server process"), std::string::npos) << agent_->Err();
  };

  // Killed at once after START.
  const Json started = dash_->Run({{"type", "COMMAND_TYPE_START"}, {"server_id", kServer}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  agent_->Signal(SIGKILL);
  ASSERT_EQ(agent_->Wait(), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(expect_one_adopted());

  // Restarted by this agent, online, then killed.
  from = dash_->Reports().size();
  Send("COMMAND_TYPE_RESTART");
  ASSERT_TRUE(WaitState("online", from)) << agent_->Err();
  const pid_t online = ProcessesUnder(work_->Path() / "data").at(0);
  agent_->Signal(SIGKILL);
  ASSERT_EQ(agent_->Wait(), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(expect_one_adopted());
  EXPECT_EQ(ProcessesUnder(work_->Path() / "data").at(0), online);
  EXPECT_EQ(PageState(), "online");
  EXPECT_TRUE(Eventually([&] { return SavedRecord()->process_exe == server_program.string(); }))
      << SavedRecord()->process_exe;

  // And it can be stopped.
  auto stopped = page_->Call("StopServer");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, (Json{{"result", nullptr}})) << agent_->Err();
  EXPECT_TRUE(ProcessesUnder(work_->Path() / "data").empty());
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
}

}  // namespace
}  // namespace hv::service_e2e
