// The agent's watch over its server, as a whole process: a linked
// `hv-agent -headless` whose gateway cannot be reached, a saved record that
// runs the stand-in Minecraft server on the recipe's port 25565 (in a private
// network namespace of this test process), and the page's calls through the
// page bridge. The watch ticks every 200 ms; the hang timeout and the backup
// interval are set short in the settings file, so everything runs on the
// real clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/token_file.h"
#include "fakepub/internet.h"
#include "serverstate/serverstate.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/page_client.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ChildProcess;
using testing::Eventually;

constexpr char kServer[] = "srv-watch";

// The namespace, once per test process, before any thread starts.
class Network : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::create_directories(dir_.Path());
    skip = fakepub::EnterPrivateNetwork(dir_.Path(), {});
  }
  static Network* instance;
  std::string skip;

 private:
  testing::TempDir dir_;
};
Network* Network::instance = static_cast<Network*>(::testing::AddGlobalTestEnvironment(new Network));

class WatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Network::instance->skip.empty()) GTEST_SKIP() << Network::instance->skip;
    ::setenv("ProgramData", (work_.Path() / "data").c_str(), 1);
    tokens::DeviceToken t;
    t.device_id = "dev-watch-e2e";
    t.refresh_token = "refresh-watch-e2e";
    t.scopes = std::vector<std::string>{"agent"};
    t.obtained_at = std::chrono::system_clock::now();
    ASSERT_TRUE(devicelink::StoreToken(t).ok());
    fs::create_directories(ServerDir());
  }
  void TearDown() override {
    agent_.reset();
    for (int64_t pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::unsetenv("ProgramData");
  }

  fs::path Data() const { return work_.Path() / "data" / "Halvorn"; }
  fs::path ServerDir() const { return work_.Path() / "server"; }

  void Configure(Json settings) {
    settings["gateway_addr"] = "127.0.0.1:1";  // nothing answers there
    testing::PutFile(Data() / "config.json", settings.dump());
  }

  void SaveRecord(std::vector<std::string> args) {
    serverstate::Record r;
    r.server_id = kServer;
    r.world_name = "Watch";
    r.game_id = "minecraft-java";
    r.game_label = "Minecraft Java Edition Server";
    r.max_players = 10;
    r.server_dir = ServerDir().string();
    r.exe = HV_FAKEGAME;
    r.args = std::move(args);
    r.stop = {{"stdin", "stop", 2}, {"kill", "", 0}};
    r.ready_pattern = R"(Done \(\d+\.\d+s\)!)";
    r.last_state = "stopped";
    ASSERT_FALSE(serverstate::Store(Data() / "serverstate").Save(r));
  }

  std::optional<serverstate::Record> Saved() {
    auto r = serverstate::Store(Data() / "serverstate").Load(kServer);
    if (!r.ok()) return std::nullopt;
    if (r->pid != 0) pids_.push_back(r->pid);
    return *r;
  }

  // Starts the agent and admits a page.
  void StartAgent() {
    const std::string old_url = testing::FileText(Data() / "ui-url");
    agent_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{HV_AGENT_BIN, "-headless"},
                                       testing::EnvChanges{{"ProgramData", (work_.Path() / "data").string()},
                                                           {"HALVORN_GATEWAY_INSECURE", "1"},
                                                           {"HALVORN_WATCH_TICK_MS", "200"},
                                                           {"SENTRY_DSN", std::nullopt}},
                                       work_.Path().string());
    page_.reset();
    ASSERT_TRUE(Eventually([&] {
      const std::string url = testing::FileText(Data() / "ui-url");
      if (url.empty() || url == old_url) return false;
      auto page = std::make_unique<testing::PageClient>(url.substr(0, url.find('\n')));
      if (!page->Admitted()) return false;
      page_ = std::move(page);
      return true;
    })) << agent_->Err();
  }
  // Ends the agent as an interrupt does; its server keeps running.
  void StopAgent() {
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
    agent_.reset();
  }

  Json Call(std::string_view method, const Json& args = Json::array()) {
    auto answer = page_->Call(method, args);
    if (!answer) return Json();
    return *answer;
  }

  testing::TempDir work_;
  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<testing::PageClient> page_;
  std::vector<int64_t> pids_;
};

TEST_F(WatchE2E, AHungServerIsRestartedAndItsHistoryOutlivesTheAgent) {
  Configure({{"hang_timeout_s", 2}});
  SaveRecord({"--port", "25565", "--hang-once-after-ms", "3000", "--console-eof-continues",
              "--max-lifetime-ms", "300000"});
  StartAgent();
  ASSERT_EQ(Call("StartServer"), Json({{"result", nullptr}}));
  ASSERT_TRUE(Eventually([&] {
    auto r = Saved();
    return r && r->last_state == "online";
  })) << agent_->Err();
  const int64_t hung_pid = Saved()->pid;

  // Two seconds without an answer: one verdict, the ladder (its "stop"
  // unanswered, then the kill), the crash policy's restart 5 s later.
  ASSERT_TRUE(agent_->WaitErr("watch: server hung")) << agent_->Err();
  ASSERT_TRUE(Eventually([&] {
    auto r = Saved();
    return r && r->last_state == "online" && r->pid != hung_pid && r->pid != 0;
  })) << agent_->Err();
  // The silence counts from the last answer to the first tick past the
  // timeout; an unanswered query itself takes up to 5 s.
  EXPECT_TRUE(
      std::regex_search(agent_->Err(), std::regex(R"(state=crashed detail="hung \(no answer for [2-9]s\), )"
                                                  R"(restarting in 5s")")))
      << agent_->Err();
  EXPECT_EQ(agent_->Err().find("watch: server hung"), agent_->Err().rfind("watch: server hung"));

  // The history: samples of the running process, players from its status.
  Json history;
  ASSERT_TRUE(Eventually([&] {
    history = Call("GetHealthHistory")["result"];
    return history.is_array() && history.size() >= 5 && history.back()["players"] == 0;
  })) << history.dump();
  for (const Json& sample : history) EXPECT_GT(sample["residentBytes"].get<int64_t>(), 0) << sample.dump();

  // A new agent adopts the server and shows the same history, then more.
  StopAgent();
  StartAgent();
  Json again;
  ASSERT_TRUE(Eventually([&] {
    again = Call("GetHealthHistory")["result"];
    return again.is_array() && again.size() > history.size();
  })) << again.dump();
  for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(again[i], history[i]) << i;
  EXPECT_NE(agent_->Err().find("ui: adopted running server process"), std::string::npos) << agent_->Err();
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST_F(WatchE2E, ScheduledBackupsSkipAnUnchangedWorldAndStopShortOfAFullDisk) {
  const fs::path backups = work_.Path() / "backups";
  testing::SmallDisk disk(backups, "16m");
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs mount";
  testing::WriteIncompressible(ServerDir() / "world/region/r.0.0.mca", 4 << 20, 1);
  // Every 1.8 s, and 5 MB must stay free.
  Configure({{"backups_dir", backups.string()}, {"backup_every_h", 0.0005}, {"backup_min_free_gb", 0.005}});
  SaveRecord({});
  StartAgent();

  ASSERT_TRUE(agent_->WaitErr("\"backup complete\"")) << agent_->Err();
  ASSERT_TRUE(agent_->WaitErr("\"scheduled backup skipped\"")) << agent_->Err();
  EXPECT_EQ(Count(agent_->Err(), "\"backup complete\""), 1u);
  testing::WriteIncompressible(ServerDir() / "world/region/r.0.0.mca", 4 << 20, 2);
  ASSERT_TRUE(Eventually([&] { return Count(agent_->Err(), "\"backup complete\"") == 2; })) << agent_->Err();
  testing::WriteIncompressible(ServerDir() / "world/region/r.0.0.mca", 4 << 20, 3);
  ASSERT_TRUE(agent_->WaitErr("\"backup failed\"")) << agent_->Err();
  EXPECT_NE(agent_->Err().find("not enough free disk space on"), std::string::npos) << agent_->Err();
  EXPECT_NE(
      agent_->Err().find("the backup needs up to 4.0 MB, and 5.1 MB must stay free (backup_min_free_gb)"),
      std::string::npos)
      << agent_->Err();
  const Json list = Call("ListBackups")["result"];
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace hv
