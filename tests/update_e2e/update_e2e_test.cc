// The update hand-off as a user meets it: a linked headless agent runs a game
// server, its checker finds a newer agent on a loopback HTTPS release host
// (a test certificate authority), downloads and verifies the package; the
// page (here: this test, through the page bridge of the ui-url file) asks
// to apply it. In a desktop session the agent hands the verified package to
// xdg-open (a stand-in on PATH that records its arguments) and leaves with
// status 0, and the game server keeps running for the next agent to adopt;
// as the system service, where nothing could install it, the apply is
// refused and the agent keeps running.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "devicelink/token_file.h"
#include "fakepub/update_publisher.h"
#include "serverstate/serverstate.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/page_client.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPackage = "!<arch>\ndebian-binary   hv-agent 99.0.0\n" + std::string(4000, 'd');

using testing::Eventually;

// The page's side of the bridge: admitted once through the ui-url file's
// address, then calling methods with the secret cookie.
using Page = testing::PageClient;

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string ProcState(pid_t pid) {
  std::string stat = testing::FileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

class UpdateHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", dir_.Path().c_str(), 1);
    data_ = dir_.Path() / "Halvorn";
    fs::create_directories(dir_ / "ca");
    ca_ = std::make_unique<testing::TestCA>(dir_ / "ca");
    pub_ = std::make_unique<fakepub::UpdatePublisher>(*ca_);
    pub_->Offer("99.0.0", "agent.deb", kPackage, "https://halvorn.test/notes/99.0.0");

    // Linked, with the gateway and the API out of reach: the agent keeps
    // running headless, retrying in the background.
    tokens::DeviceToken token;
    token.device_id = "dev-update-e2e";
    token.refresh_token = "rt";
    ASSERT_FALSE(devicelink::StoreToken(token));
    {
      testing::LoopbackServer closed;
      closed.Start();
      closed_port_ = closed.port();
    }
    const std::string nowhere = "127.0.0.1:" + std::to_string(closed_port_);
    testing::PutFile(data_ / "config.json",
                     json{{"gateway_addr", nowhere}, {"api_base_url", "http://" + nowhere}}.dump());

    // The mounted server: the fake game server, which outlives its console.
    serverstate::Record record;
    record.server_id = "srv-update";
    record.world_name = "Update World";
    record.game_id = "fake";
    record.server_dir = (dir_ / "server").string();
    record.exe = HV_FAKESERVER_BIN;
    record.args = {"--ready", "Done (0.1s)! For help, type \"help\"", "--exit-after-ms", "300000"};
    serverstate::StopStep stop;
    stop.kind = "stdin";
    stop.command = "stop";
    stop.timeout_s = 5;
    serverstate::StopStep kill;
    kill.kind = "kill";
    record.stop = {stop, kill};
    record.ready_pattern = "Done \\(";
    record.last_state = "stopped";
    fs::create_directories(dir_ / "server");
    testing::PutFile(data_ / "serverstate" / serverstate::FileName(record.server_id),
                     serverstate::EncodeRecord(record));
    record_file_ = data_ / "serverstate" / serverstate::FileName(record.server_id);

    // The stand-in package opener.
    const fs::path opened = dir_ / "opened";
    testing::PutFile(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened.string() +
                                                    ".tmp'\nmv '" + opened.string() + ".tmp' '" +
                                                    opened.string() + "'\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  void TearDown() override {
    if (Alive(server_pid_)) ::kill(server_pid_, SIGKILL);
    ::unsetenv("ProgramData");
  }

  // The agent, by default in a person's desktop session; `session` changes
  // that (the system service has no display and an INVOCATION_ID).
  std::unique_ptr<testing::ChildProcess> StartAgent(const testing::EnvChanges& session = {}) {
    testing::EnvChanges env = {
        {"ProgramData", dir_.Path().string()},
        {"PATH", (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"SSL_CERT_FILE", ca_->ca_file().string()},
        {"HALVORN_UPDATE_MANIFEST_URL", pub_->Url("/manifest.json")},
        {"HALVORN_UPDATE_INITIAL_DELAY_S", "0"},
        {"DISPLAY", ":0"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"INVOCATION_ID", std::nullopt},
        {"MANAGERPID", std::nullopt},
    };
    for (const auto& [name, value] : session) env[name] = value;
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{HV_AGENT_BIN, "-headless"}, env,
                                                   dir_.Path().string());
  }

  // An agent whose page is open, whose server is online (its pid in
  // server_pid_) and whose checker has found, downloaded and verified the
  // offer (pending: GetPendingUpdate's answer; null when it never came).
  struct Running {
    std::unique_ptr<testing::ChildProcess> agent;
    std::unique_ptr<Page> page;
    json pending;
  };
  Running StartWithServerAndOffer(const testing::EnvChanges& session = {}) {
    Running run;
    run.agent = StartAgent(session);
    if (!Eventually([&] { return fs::exists(data_ / "ui-url"); })) {
      ADD_FAILURE() << "no ui-url\n" << run.agent->Err();
      return run;
    }
    const std::string ui_url = testing::FileText(data_ / "ui-url");
    run.page = std::make_unique<Page>(ui_url.substr(0, ui_url.find('\n')));
    if (!run.page->Admitted()) return run;
    auto started = run.page->Call("StartServer");
    if (!started || *started != json{{"result", nullptr}}) {
      ADD_FAILURE() << "StartServer: " << started.value_or(json()).dump() << "\n" << run.agent->Err();
      return run;
    }
    server_pid_ = OnlineServerPid();
    Eventually([&] {
      auto pending = run.page->Call("GetPendingUpdate");
      if (!pending || !pending->contains("result") || (*pending)["result"].is_null()) return false;
      run.pending = (*pending)["result"];
      return true;
    });
    return run;
  }

  // The running server's pid from its record, once it is online.
  pid_t OnlineServerPid() {
    pid_t pid = 0;
    Eventually([&] {
      auto record = serverstate::DecodeRecord(testing::FileText(record_file_));
      if (!record.ok() || record->last_state != "online" || record->pid == 0) return false;
      pid = static_cast<pid_t>(record->pid);
      return true;
    });
    return pid;
  }

  testing::TempDir dir_;
  fs::path data_;
  fs::path record_file_;
  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<fakepub::UpdatePublisher> pub_;
  int closed_port_ = 0;
  pid_t server_pid_ = 0;
};

TEST_F(UpdateHandOff, ApplyLeavesWithStatusZeroAndTheServerKeepsRunning) {
  Running run = StartWithServerAndOffer();
  ASSERT_TRUE(run.page && run.page->Admitted()) << run.agent->Err();
  ASSERT_TRUE(Alive(server_pid_)) << run.agent->Err();
  auto& agent = run.agent;
  Page& page = *run.page;

  // The checker's first look finds, downloads and verifies the offer.
  EXPECT_EQ(run.pending.dump(),
            R"({"forced":false,"notesUrl":"https://halvorn.test/notes/99.0.0","version":"99.0.0"})");
  const fs::path staged = data_ / "updates" / "hv-agent-99.0.0.deb";
  EXPECT_EQ(testing::FileText(staged), kPackage);

  // Without a window the notes cannot be opened; nothing leaves for that.
  auto notes = page.Call("OpenUpdateNotes");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(*notes, (json{{"error", "ui: not configured"}}));

  // The program leaves on success, so the call may see no answer at all.
  auto applied = page.Call("ApplyUpdate");
  if (applied) {
    EXPECT_EQ(*applied, (json{{"result", nullptr}}));
  }
  auto status = agent->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Err();
  EXPECT_NE(agent->Err().find("msg=\"applying update\" version=99.0.0 deb=" + staged.string()),
            std::string::npos)
      << agent->Err();

  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "opened"); }));
  EXPECT_EQ(testing::FileText(dir_ / "opened"), staged.string() + "\n");

  // The game server was not stopped: it runs on, a live process.
  EXPECT_TRUE(Alive(server_pid_));
  EXPECT_NE(ProcState(server_pid_), "Z");
  EXPECT_EQ(pub_->Requests("/pkg/agent.deb"), 1);
}

// The packaged system service: no display, an INVOCATION_ID from systemd.
// Leaving for an opener that installs nothing would stop the agent for good
// (a clean exit is not restarted) with its server unmanaged: the apply is
// refused with the way to install by hand, and the agent keeps running.
TEST_F(UpdateHandOff, AsASystemServiceTheApplyIsRefusedAndTheAgentKeepsRunning) {
  Running run = StartWithServerAndOffer({{"DISPLAY", std::nullopt}, {"INVOCATION_ID", "0f3c5e8a9b7d4e21"}});
  ASSERT_TRUE(run.page && run.page->Admitted()) << run.agent->Err();
  ASSERT_TRUE(Alive(server_pid_)) << run.agent->Err();
  ASSERT_FALSE(run.pending.is_null()) << run.agent->Err();
  auto& agent = run.agent;
  Page& page = *run.page;

  const fs::path staged = data_ / "updates" / "hv-agent-99.0.0.deb";
  const std::string refusal =
      "ui: update 99.0.0 cannot be installed from here (the agent runs as a system "
      "service); install the package " +
      staged.string() + " from a terminal: cd " + staged.parent_path().string() +
      " && sudo apt install ./hv-agent-99.0.0.deb";
  auto applied = page.Call("ApplyUpdate");
  ASSERT_TRUE(applied.has_value()) << agent->Err();
  EXPECT_EQ(*applied, (json{{"error", refusal}}));

  // Still there, still serving the page, the offer kept, the server running.
  EXPECT_FALSE(agent->Wait(std::chrono::milliseconds(0)).has_value()) << agent->Err();
  auto pending = page.Call("GetPendingUpdate");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ((*pending)["result"]["version"], "99.0.0");
  EXPECT_TRUE(Alive(server_pid_));
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
  EXPECT_NE(agent->Err().find("level=WARN msg=\"update not applied\" version=99.0.0"), std::string::npos)
      << agent->Err();
  EXPECT_EQ(agent->Err().find("applying update"), std::string::npos) << agent->Err();
}

}  // namespace
}  // namespace hv
