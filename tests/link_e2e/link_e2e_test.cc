// "hv-agent link" and "hv-agent unlink" as processes against a loopback link
// service: the code is printed, the credential is stored where LoadToken
// finds it, a refusal ends with status 1.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>

#include "devicelink/devicelink.h"
#include "devicelink/token_file.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

// The link service: answers "pending" `pending` times, then `final_answer`.
class FakeService {
 public:
  // The prefix is joined to "code" and "token" as it stands, so it must end where those words
  // begin: "/v1/device/" gives "/v1/device/code", and "/functions/v1/device-" gives
  // "/functions/v1/device-code". Both routes are registered before the server starts.
  FakeService(int pending, std::string final_answer, int final_status, std::string prefix)
      : pending_(pending), final_(std::move(final_answer)), final_status_(final_status) {
    srv_.Server().Post(prefix + "code", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(
          R"({"user_code":"BCDF-GHJK","device_code":"dc-7","verification_uri":"https://link.example/go",)"
          R"("interval":1,"expires_in":600})",
          "application/json");
    });
    srv_.Server().Post(prefix + "token", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // Runs before the counter moves, so the hook sees only the first poll, and before that poll
      // has been answered.
      if (polls_ == 0 && on_poll) on_poll();
      // The count before this poll is compared: with `pending` 1 the first poll (0 < 1) is told to
      // wait and the second (1 < 1 fails) gets the final answer. With 0 the first poll is final.
      if (polls_++ < pending_) {
        res.status = 400;
        res.set_content(R"({"error":"authorization_pending"})", "application/json");
        return;
      }
      res.status = final_status_;
      res.set_content(final_, "application/json");
    });
    srv_.Start();
  }
  std::string Base() const { return srv_.Base(); }
  // Called on a server thread without the lock, so set it before the agent starts.
  std::function<void()> on_poll;
  // Returns a copy taken under the lock, since handlers append from server threads.
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Keeps path and "apikey" header in order of arrival; a request without that header is kept with
  // an empty string.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(req.path, req.get_header_value("apikey"));
  }
  int pending_;
  std::string final_;
  int final_status_;
  std::atomic<int> polls_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  // Declared last so that it is destroyed first, while the members its handlers reach through
  // `this` still exist.
  testing::LoopbackServer srv_;
};

class LinkCommand : public ::testing::Test {
 protected:
  // LoadToken and TokenPath run in the test process, so it needs the same ProgramData that Agent
  // hands to the child.
  void SetUp() override { setenv("ProgramData", dir_.Path().c_str(), 1); }
  void TearDown() override { unsetenv("ProgramData"); }

  // Writes config.json on each call but does not pass its path; a caller that wants it read adds
  // "-config" itself.
  testing::RunResult Agent(std::vector<std::string> args, const std::string& config_json) {
    testing::PutFile(dir_ / "config.json", config_json);
    args.insert(args.begin(), HV_AGENT_BIN);
    testing::RunOptions opts;
    opts.env["ProgramData"] = dir_.Path().string();
    return testing::Run(args, opts);
  }

  testing::TempDir dir_;
};

TEST_F(LinkCommand, LinksAFreshDataDirectory) {
  FakeService svc(1, R"({"device_id":"dev-77","refresh_token":"rt-77","scopes":["agent"]})", 200,
                  "/v1/device/");
  auto r = Agent({"link", "-config", (dir_ / "config.json").string()},
                 R"({"api_base_url":")" + svc.Base() + R"("})");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BCDF-GHJK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("https://link.example/go"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("linked as device dev-77\n"), std::string::npos) << r.out;
  auto token = devicelink::LoadToken();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->device_id, "dev-77");
  EXPECT_EQ(token->refresh_token, "rt-77");

  auto u = Agent({"unlink"}, "{}");
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_TRUE(devicelink::LoadToken().error().Is(devicelink::kErrNoStoredDevice));
  // Unlinking with nothing stored is still a success.
  EXPECT_EQ(Agent({"unlink"}, "{}").status, 0);
}

TEST_F(LinkCommand, ThroughTheEdgeFunctions) {
  FakeService svc(0, R"({"device_id":"dev-fn","refresh_token":"rt"})", 200, "/functions/v1/device-");
  // The ".invalid" name can never resolve, so linking succeeds only if the requests go to the
  // function URL.
  auto r = Agent({"link", "-config", (dir_ / "config.json").string()},
                 R"({"api_base_url":"https://api.example.invalid","device_link_fn_url":")" + svc.Base() +
                     R"(/functions/v1/","device_link_anon_key":"anon-xyz"})");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("linked as device dev-fn"), std::string::npos);
  auto seen = svc.Seen();
  // One code request and one poll, as the service has no pending answers to give.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("/functions/v1/device-code"), std::string("anon-xyz")));
  EXPECT_EQ(seen[1].first, "/functions/v1/device-token");
}

TEST_F(LinkCommand, DeniedAndExpiredEndWithStatusOne) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {"denied", R"({"error":"access_denied"})", "link denied: "},
      {"expired", R"({"error":"expired_token"})", "link expired: "},
      {"unexpected", R"({"error":"teapot"})", "link failed: devicelink: poll token: unexpected status 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service, but the data directory is shared, so no case may leave a
    // token behind.
    FakeService svc(0, c.answer, 400, "/v1/device/");
    auto r = Agent({"link", "-config", (dir_ / "config.json").string()},
                   R"({"api_base_url":")" + svc.Base() + R"("})");
    EXPECT_EQ(r.status, 1);
    // rfind from position 0 matches only at the start, so nothing may be printed before the
    // message.
    EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(devicelink::TokenPath()));
  }
}

TEST_F(LinkCommand, InterruptCancelsCleanly) {
  // The service interrupts the agent when its first poll arrives, the way a
  // user presses Ctrl+C while it waits.
  const auto pid_file = dir_ / "agent.pid";
  // So many pending answers that only the signal can end the wait.
  FakeService svc(1'000'000, "{}", 200, "/v1/device/");
  svc.on_poll = [&] {
    // The shell wrote its own pid before exec, and exec keeps the pid, so this is the agent. stol
    // stops at the newline that echo added.
    const pid_t pid = static_cast<pid_t>(std::stol(testing::FileText(pid_file)));
    ::kill(pid, SIGINT);
  };
  testing::PutFile(dir_ / "config.json", R"({"api_base_url":")" + svc.Base() + R"("})");
  testing::RunOptions opts;
  opts.env["ProgramData"] = dir_.Path().string();
  // After "-c" and the script, sh takes the next argument as $0: here the pid file, then the agent
  // as $1 and the config as $2.
  auto r = testing::Run({"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\" link -config \"$2\"",
                         pid_file.string(), HV_AGENT_BIN, (dir_ / "config.json").string()},
                        opts);
  // 128 plus 2, the number of SIGINT, by shell convention.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(r.err, "link cancelled\n");
  EXPECT_NE(r.out.find("BCDF-GHJK"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(devicelink::TokenPath()));
}

TEST_F(LinkCommand, HelpListsTheFlagsAndUsageStaysAsItWas) {
  auto h = Agent({"link", "-h"}, "{}");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.err.find("Usage: hv-agent link"), std::string::npos);
  EXPECT_NE(h.err.find("-config"), std::string::npos);
  EXPECT_EQ(Agent({"unlink", "-h"}, "{}").status, 0);
  EXPECT_EQ(Agent({"link", "extra"}, "{}").status, 2);
  auto usage = Agent({"help"}, "{}");
  // "link" would also match inside "unlink", so neither command may appear in the general help.
  EXPECT_EQ(usage.out.find("link"), std::string::npos);
}

}  // namespace
}  // namespace hv
