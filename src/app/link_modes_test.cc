// The window's link (the agent service's BeginLink) and "hv-agent link" send
// the same requests to the link service, from the same settings: the
// configuration file's, or the build's deployment values where the file names
// none. Built twice: into app_test with this build's values, and into
// app_deployment_test with values of its own (HV_STANDIN_DEPLOYMENT), whose
// hosts exist nowhere and are reached through the stand-in as a proxy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentctrl/agentctrl.h"
#include "app/entry.h"
#include "app/link_main.h"
#include "devicelink/token_file.h"
#include "settings/deployment.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/service.h"

namespace hv::app {
namespace {

using nlohmann::json;

// One request as the link service saw it.
struct Seen {
  std::string target;  // a path, or the whole address when asked as a proxy
  std::string content_type;
  std::string apikey;
  std::string authorization;
  std::string body;

  friend bool operator==(const Seen&, const Seen&) = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << "POST " << s.target << " [" << s.content_type << "] apikey=" << s.apikey
        << " authorization=" << s.authorization << " " << s.body;
  }
};

// The link service, both its API and its edge functions, on loopback; also
// a proxy for the deployment's hosts. It hands out a code without an address
// of its own (so the link page is shown) and approves the first poll.
class LinkService {
 public:
  LinkService() {
    srv_.Server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.target, req.get_header_value("Content-Type"), req.get_header_value("apikey"),
                         req.get_header_value("Authorization"), req.body});
      }
      if (req.path.ends_with("/v1/device/code") || req.path.ends_with("/device-code")) {
        res.set_content(R"({"user_code":"BCDF-GHJK","device_code":"dc-1","interval":1,"expires_in":600})",
                        "application/json");
      } else if (req.path.ends_with("/v1/device/token") || req.path.ends_with("/device-token")) {
        res.set_content(R"({"device_id":"dev-1","refresh_token":"rt-1","scopes":["agent"]})",
                        "application/json");
      } else {
        res.status = 404;
      }
    });
    srv_.Start();
  }
  std::string Base() const { return srv_.Base(); }
  // What came since the last call.
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  testing::LoopbackServer srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class LinkModes : public ::testing::Test {
 protected:
  void SetUp() override { testing::PutFile(config_, "{}"); }

  // The window's link: the service made from the configuration file, as
  // the entry makes it, and BeginLink as the page calls it. Answers the
  // final "link:update".
  json WindowLink() {
    std::mutex mu;
    std::condition_variable cv;
    json last;
    ui::ServiceOptions o;
    o.version = std::string(Version());
    o.config_path = config_;
    o.registry = &registry_;
    o.emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
      if (event != "link:update") return;
      std::lock_guard lock(mu);
      last = payload;
      cv.notify_all();
    };
    auto service = std::make_unique<ui::AgentService>(std::move(o));
    EXPECT_FALSE(service->BeginLink());
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::minutes(1),
                [&] { return last.is_object() && last["phase"] != "waiting"; });
    return last;
  }

  // "hv-agent link -config <file>".
  int CommandLink() { return LinkMain({"-config", config_.string()}); }

  // Links in both ways from `config`; expects both to succeed and to send
  // the same requests, and answers those requests.
  std::vector<Seen> LinkBothWays(LinkService& svc, const json& config, const std::string& link_page) {
    testing::PutFile(config_, config.dump());
    const json window = WindowLink();
    EXPECT_EQ(window["phase"], "approved") << window;
    EXPECT_EQ(window["verificationUri"], link_page);
    const std::vector<Seen> from_window = svc.Take();
    EXPECT_FALSE(devicelink::WipeToken());

    EXPECT_EQ(CommandLink(), 0);
    const std::vector<Seen> from_command = svc.Take();
    auto token = devicelink::LoadToken();
    EXPECT_TRUE(token.ok() && token->device_id == "dev-1");
    EXPECT_FALSE(devicelink::WipeToken());

    EXPECT_EQ(from_window, from_command);
    EXPECT_EQ(from_window.size(), 2u);  // the code, then the approved poll
    return from_window;
  }

  testing::TempDir dir_;
  testing::ScopedEnv program_data_{"ProgramData", dir_.Path().string()};
  const std::filesystem::path config_ = dir_ / "Halvorn" / "config.json";
  agentctrl::Registry registry_;
};

// The body the functions get for a code request from this computer.
std::string FunctionsCodeBody() {
  const devicelink::AgentMeta meta = devicelink::DefaultMeta(Version());
  return json{{"agent_version", meta.agent_version}, {"hostname", meta.hostname}, {"os", meta.os_version}}
      .dump();
}
const std::string kFunctionsTokenBody =
    R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})";

TEST_F(LinkModes, TheFilesFunctionsAndKey) {
  LinkService svc;
  const auto seen = LinkBothWays(svc,
                                 {{"api_base_url", "http://api.example.invalid"},
                                  {"device_link_fn_url", svc.Base() + "/functions/v1/"},
                                  {"device_link_anon_key", "anon-key-of-the-file"},
                                  {"link_page_url", "https://link-page.example/link"}},
                                 "https://link-page.example/link");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{"/functions/v1/device-code", "application/json", "anon-key-of-the-file",
                           "Bearer anon-key-of-the-file", FunctionsCodeBody()}));
  EXPECT_EQ(seen[1], (Seen{"/functions/v1/device-token", "application/json", "anon-key-of-the-file",
                           "Bearer anon-key-of-the-file", kFunctionsTokenBody}));
}

#ifdef HV_STANDIN_DEPLOYMENT

// What src/settings/CMakeLists.txt gives hv_deployment_standin.
constexpr char kBuiltFunctions[] = "http://link-functions.deployment.test/functions/v1";
constexpr char kBuiltKey[] = "anon-key-of-this-build";
constexpr char kBuiltLinkPage[] = "https://link-page.deployment.test/link";

TEST_F(LinkModes, TheBuildsValuesWhereTheFileNamesNone) {
  ASSERT_EQ(settings::BuildDeployment().device_link_fn_url, kBuiltFunctions);
  LinkService svc;
  // The deployment's hosts are reached through the stand-in.
  testing::ScopedEnv proxy("http_proxy", svc.Base());
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::vector<Seen> want = {
      {std::string(kBuiltFunctions) + "/device-code", "application/json", kBuiltKey,
       std::string("Bearer ") + kBuiltKey, FunctionsCodeBody()},
      {std::string(kBuiltFunctions) + "/device-token", "application/json", kBuiltKey,
       std::string("Bearer ") + kBuiltKey, kFunctionsTokenBody},
  };
  EXPECT_EQ(LinkBothWays(svc, json::object(), kBuiltLinkPage), want);
  // A build with functions reaches them also when the file names an API
  // base; empty texts count as unset.
  EXPECT_EQ(LinkBothWays(
                svc, {{"api_base_url", svc.Base()}, {"device_link_fn_url", ""}, {"device_link_anon_key", ""}},
                kBuiltLinkPage),
            want);
}

#else

TEST_F(LinkModes, TheFilesAPIInABuildWithoutFunctions) {
  if (!settings::BuildDeployment().device_link_fn_url.empty()) {
    GTEST_SKIP() << "this build names device-link functions";
  }
  LinkService svc;
  const devicelink::AgentMeta meta = devicelink::DefaultMeta(Version());
  const std::vector<Seen> want = {
      {"/v1/device/code", "application/json", "", "",
       nlohmann::ordered_json{{"hostname", meta.hostname},
                              {"os_version", meta.os_version},
                              {"agent_version", meta.agent_version}}
           .dump()},
      {"/v1/device/token", "application/json", "", "", R"({"device_code":"dc-1"})"},
  };
  EXPECT_EQ(LinkBothWays(svc, {{"api_base_url", svc.Base()}},
                         std::string(settings::BuildDeployment().link_page_url)),
            want);
}

#endif

}  // namespace
}  // namespace hv::app
