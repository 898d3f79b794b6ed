// The agent service's device-link and update methods as the page calls them
// (the bound method table), with the service's own settings, link client and
// events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "devicelink/token_file.h"
#include "fakepub/update_publisher.h"
#include "support/loopback_server.h"
#include "support/page_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "ui/service.h"
#include "ui/service_methods.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test makes its own service against temporary settings, a local update publisher and an
// address where nothing listens. The hooks given to the service write to the members below under
// mu_, because the update checker calls them off the test's thread. The service is a local of the
// test body, so it is gone before the members its hooks use.
class ServiceFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", dir_.Path().c_str(), 1);
    ::unsetenv(update::kManifestURLEnv);
    // The directory has to be there before the CA is made in it, and the publisher is built from
    // that CA.
    fs::create_directories(dir_ / "ca");
    ca_ = std::make_unique<testing::TestCA>(dir_ / "ca");
    ca_->TrustForProcess();
    pub_ = std::make_unique<fakepub::UpdatePublisher>(*ca_);
    {
      // Binding a loopback server yields a real port. Its address is read while it is up, and the
      // server ends with this block, so a later connection to nowhere_ finds no listener.
      testing::LoopbackServer closed;
      closed.Start();
      nowhere_ = closed.Base();
    }
  }
  void TearDown() override { ::unsetenv("ProgramData"); }

  // A service of `config` whose events are kept for WaitEvent, or go to
  // `emit` when given.
  std::unique_ptr<AgentService> Service(const json& config, EmitFunc emit = {}) {
    testing::PutFile(dir_ / "Halvorn" / "config.json", config.dump());
    ServiceOptions o;
    o.version = "1.0.0";
    o.config_path = dir_ / "Halvorn" / "config.json";
    o.registry = &registry_;
    // The parameter is a plain json, so the ordered payload is converted and its key order is
    // lost. Tests that use these events compare content only; the key order test passes its own
    // emit.
    o.emit = emit ? std::move(emit) : [this](std::string_view event, const json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(event), payload);
      cv_.notify_all();
    };
    // StartFlows fills in ExitNow only when no exit is given. That default would end the whole
    // test process, so this one just counts.
    o.update.exit = [this] {
      std::lock_guard lock(mu_);
      ++exits_;
    };
    o.update.launch_installer = [this](const fs::path& package) {
      std::lock_guard lock(mu_);
      handed_.push_back(package);
      return Error();
    };
    o.update.download_dir = dir_ / "Halvorn" / "updates";
    // Only the first wait returns at once, which lets the checker look for an update without
    // delay. Later waits have a predicate that is never true, so they last until ctx ends and then
    // return its error.
    o.update.sleep = [this](const Context& ctx, std::chrono::nanoseconds) {
      if (first_wait_.exchange(false)) return Error();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      ctx.Wait(cv, lock, [] { return false; });
      return ctx.err();
    };
    return std::make_unique<AgentService>(std::move(o));
  }

  // Calls a method by its qualified name with no arguments. The three result shapes keep an
  // unbound method apart from one that ran and failed.
  json Call(bridge::Methods& methods, std::string_view name) {
    auto it = methods.find(bridge::QualifiedName(name));
    if (it == methods.end()) return json{{"missing", std::string(name)}};
    auto r = it->second(Context(), json::array());
    return r.ok() ? json{{"result", *r}} : json{{"error", r.error().message()}};
  }

  // Searches from the oldest event on, so one that came before the call is found too. Events are
  // not removed: a second wait for the same name returns the same event. After 60 seconds it gives
  // an empty name and a null payload.
  std::pair<std::string, json> WaitEvent(std::string_view name) {
    std::unique_lock lock(mu_);
    std::pair<std::string, json> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& e : events_) {
        if (e.first == name) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<fakepub::UpdatePublisher> pub_;
  std::string nowhere_;
  agentctrl::Registry registry_;
  std::atomic<bool> first_wait_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<fs::path> handed_;
  int exits_ = 0;
};

TEST_F(ServiceFlowsTest, LinkMethodsUseTheSettings) {
  auto service = Service({{"api_base_url", nowhere_}, {"link_page_url", "https://halvorn.test/my-link"}});
  bridge::Methods methods = PageMethods(*service);
  // A null result only says that linking began; how it went comes later as an event.
  EXPECT_EQ(Call(methods, "BeginLink"), (json{{"result", nullptr}}));
  // The link service configured is out of reach: the page is offered a new
  // code on the configured link page.
  auto [event, state] = WaitEvent("link:update");
  EXPECT_EQ(state, (json{{"phase", "expired"},
                         {"userCode", ""},
                         {"verificationUri", "https://halvorn.test/my-link"},
                         {"expiresAt", 0}}));
  // Without a window nothing can be opened.
  EXPECT_EQ(Call(methods, "OpenLinkPage"), (json{{"error", "ui: not configured"}}));
  EXPECT_EQ(Call(methods, "UnlinkDevice"), (json{{"result", nullptr}}));
}

TEST_F(ServiceFlowsTest, UpdateMethodsFromOfferToHandOff) {
  // The content opens with the ar archive magic that Debian packages start with. The key order
  // test gets by with plain filler, since it never applies its update.
  const std::string package = "!<arch>\ndebian-binary   hv-agent 5.0.0\n" + std::string(2000, 'z');
  pub_->Offer("5.0.0", "a.deb", package);
  auto service = Service({{"update_manifest_url", pub_->Url("/manifest.json")}});
  bridge::Methods methods = PageMethods(*service);
  // Before the checker has run, nothing pending is a normal null result, while applying it or
  // opening its notes is an error.
  EXPECT_EQ(Call(methods, "GetPendingUpdate"), (json{{"result", nullptr}}));
  EXPECT_EQ(Call(methods, "ApplyUpdate"), (json{{"error", "ui: no update staged"}}));
  EXPECT_EQ(Call(methods, "OpenUpdateNotes"), (json{{"error", "ui: no release notes to open"}}));

  service->StartUpdateChecker(Context());
  const json want = {{"version", "5.0.0"}, {"notesUrl", ""}, {"forced", false}};
  EXPECT_EQ(WaitEvent("update:available").second, want);
  EXPECT_EQ(Call(methods, "GetPendingUpdate"), (json{{"result", want}}));

  // A person's own desktop session, where the package installer can ask.
  testing::ScopedEnv display("DISPLAY", ":0");
  // systemd sets INVOCATION_ID for the units it starts, and a test run inside one would inherit
  // it.
  testing::ScopedEnv invocation_id("INVOCATION_ID", std::nullopt);
  EXPECT_EQ(Call(methods, "ApplyUpdate"), (json{{"result", nullptr}}));
  // Declared after the service, the lock is released before the service is destroyed, so a hook
  // still running then can take mu_.
  std::lock_guard lock(mu_);
  // The downloaded file is named after the version, not after the "a.deb" that was offered.
  EXPECT_EQ(handed_, std::vector<fs::path>{dir_ / "Halvorn" / "updates" / "hv-agent-5.0.0.deb"});
  EXPECT_EQ(exits_, 1);
}

// The link and update events reach the page's event stream with their keys in
// the order the page contract gives, byte for byte.
TEST_F(ServiceFlowsTest, LinkAndUpdateEventsKeepTheirKeyOrderUpToThePage) {
  // The emit function below holds this bridge by reference, so it is declared before the service
  // and outlives it.
  bridge::Server page_bridge({}, {});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE checks for success.
  ASSERT_FALSE(page_bridge.Start());
  auto url = page_bridge.BootstrapUrl();
  ASSERT_TRUE(url.ok());
  testing::PageClient page(*url);
  ASSERT_TRUE(page.Admitted());
  testing::PageEventStream stream(page);
  // The stream must be open before the first event goes out, as this test relies on seeing every
  // one.
  ASSERT_TRUE(stream.WaitFor("retry:"));

  pub_->Offer("5.0.0", "a.deb", std::string(2000, 'z'), "https://halvorn.test/notes/5.0.0");
  auto service = Service({{"api_base_url", nowhere_},
                          {"link_page_url", "https://halvorn.test/my-link"},
                          {"update_manifest_url", pub_->Url("/manifest.json")}},
                         [&page_bridge](std::string_view event, const nlohmann::ordered_json& payload) {
                           // The ordered payload goes on without a conversion to json, which would
                           // sort its keys.
                           page_bridge.Emit(event, payload);
                         });
  bridge::Methods methods = PageMethods(*service);

  // The link service is out of reach: a new code is offered.
  ASSERT_EQ(Call(methods, "BeginLink"), (json{{"result", nullptr}}));
  EXPECT_TRUE(stream.WaitFor(
      "event: link:update\n"
      R"(data: {"phase":"expired","userCode":"","verificationUri":"https://halvorn.test/my-link",)"
      R"("expiresAt":0})"
      "\n\n"))
      << stream.Text();
  // Linked: the account comes last.
  tokens::DeviceToken token;
  // The link service is still out of reach, so the "approved" that follows can only come from this
  // stored token.
  token.device_id = "dev-order";
  token.refresh_token = "rt";
  ASSERT_FALSE(devicelink::StoreToken(token));
  ASSERT_EQ(Call(methods, "BeginLink"), (json{{"result", nullptr}}));
  EXPECT_TRUE(stream.WaitFor(
      "event: link:update\n"
      R"(data: {"phase":"approved","userCode":"","verificationUri":"https://halvorn.test/my-link",)"
      R"("expiresAt":0,"account":{"email":"your Halvorn account","initials":"HV"}})"
      "\n\n"))
      << stream.Text();

  service->StartUpdateChecker(Context());
  EXPECT_TRUE(stream.WaitFor(
      "event: update:available\n"
      R"(data: {"version":"5.0.0","notesUrl":"https://halvorn.test/notes/5.0.0","forced":false})"
      "\n\n"))
      << stream.Text();
  service.reset();
}

}  // namespace
}  // namespace hv::ui
