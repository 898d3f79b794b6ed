// The page's bound methods of the agent service, called as the page calls
// them: over the real page bridge on loopback, with the secret cookie got
// through the ui-url file.
#include "ui/service_methods.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/file.h"
#include "support/temp_dir.h"
#include "uitest/service_harness.h"

namespace hv::ui {
namespace {

using Json = nlohmann::json;
using test::ServiceHarness;

// Runs each test against a service of its own behind a started bridge server. SetUp logs in once
// and keeps the cookie, and Call sends it with every request, so a test deals only with method
// names and JSON.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = h_.Make();
    bridge::Options o;
    o.data_dir = h_.tmp.Path() / "bridge";
    // An Error tests true on failure, so ASSERT_FALSE on a call like this one means that it
    // succeeded.
    ASSERT_FALSE(MakeDirs(o.data_dir));
    server_ = std::make_unique<bridge::Server>(PageMethods(*service_), bridge::Files{}, o);
    ASSERT_FALSE(server_->Start());
    std::string url = testing::FileText(o.data_dir / std::string(bridge::kUiUrlFile));
    // The file may end in a newline, which would otherwise become part of the request path.
    if (!url.empty() && url.back() == '\n') url.pop_back();
    // The file holds a full URL, while the client already knows host and port. Cutting off as many
    // characters as the server's address has leaves the path: an address of 21 characters leaves
    // the text from index 21 on.
    auto res = Client().Get(url.substr(server_->Address().size()).c_str());
    ASSERT_TRUE(res);
    // The client does not follow redirects by default, so this is the first response itself, the
    // one that carries the cookie.
    ASSERT_EQ(res->status, 303);
    std::string set_cookie = res->get_header_value("Set-Cookie");
    // Only the name=value pair goes back to the server. Attributes after the first semicolon are
    // dropped; without a semicolon, find gives npos and the whole text is kept.
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }
  void TearDown() override {
    // The bridge's methods hold a raw pointer to the service, so the server has to stop and go
    // before the service is released.
    server_->Stop();
    server_.reset();
    service_.reset();
  }

  httplib::Client Client() {
    httplib::Client c(server_->Host(), server_->Port());
    // A call is answered only after the service method has returned, so the read timeout leaves
    // room for slow ones.
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  // The answer of a call: {"result": ...} or {"error": "..."}.
  Json Call(std::string_view method, const Json& args = Json::array()) {
    auto res = Client().Post(("/bridge/call/" + bridge::QualifiedName(method)).c_str(), {{"Cookie", cookie_}},
                             args.dump(), "application/json");
    // A failed transport and a 404 get shapes of their own. A row can then expect the 404 of a
    // method that is not in the table, and a broken connection shows up as a readable mismatch,
    // not as a parse error.
    if (!res) return Json{{"transport", "failed"}};
    if (res->status == 404) return Json{{"status", 404}};
    return Json::parse(res->body);
  }

  ServiceHarness h_;
  std::shared_ptr<AgentService> service_;
  std::unique_ptr<bridge::Server> server_;
  std::string cookie_;
};

// All rows run in order on one service with no server mounted, which is why the server calls
// answer with an error. Rows with a wrong argument type show that the adapter refuses before the
// service does: [42] gives the text about a command, not the one about a missing server.
TEST_F(MethodsTest, CallsReachTheService) {
  struct Row {
    std::string method;
    Json args;
    Json want;  // the whole answer
  };
  const std::vector<Row> rows{
      {"SubscribeServer", Json::array(), {{"result", nullptr}}},
      {"SubscribeConsole", Json::array(), {{"result", Json::array()}}},
      {"StartServer", Json::array(), {{"error", "ui: no server configured"}}},
      {"StopServer", Json::array(), {{"error", "ui: no server configured"}}},
      {"RestartServer", Json::array(), {{"error", "ui: no server configured"}}},
      // Without a window nothing opens; the address comes from the recipe,
      // never from the page.
      {"OpenConsentPage", Json::array({"minecraft-java"}), {{"error", "ui: not configured"}}},
      {"OpenConsentPage",
       Json::array({"https://evil.example/"}),
       {{"error", "ui: unknown game \"https://evil.example/\""}}},
      {"OpenConsentPage", Json::array({7}), {{"error", "ui: OpenConsentPage needs a game id"}}},
      {"SendCommand", Json::array({"say hi"}), {{"error", "ui: no server configured"}}},
      {"SendCommand", Json::array({42}), {{"error", "ui: SendCommand needs a command text"}}},
      {"Install",
       Json::array({{{"gameId", "minecraft-java"},
                     {"worldName", "Frost"},
                     {"version", "latest_release"},
                     {"maxPlayers", 0},
                     {"eulaAccepted", false}}}),
       {{"error",
         "this game's terms require explicit acceptance ([https://aka.ms/MinecraftEULA]); tick the consent "
         "box to "
         "continue"}}},
      {"Install",
       Json::array({{{"gameId", 7}}}),
       {{"error", "ui: install request: gameId has the wrong type"}}},
      {"UpdateSettings",
       Json::array({{{"channel", "canary"}}}),
       {{"error", "ui: channel must be stable or beta"}}},
      {"UpdateSettings", Json::array({"x"}), {{"error", "ui: UpdateSettings needs a settings object"}}},
      {"UpdateSettings", Json::array({{{"deviceName", "x"}}}), {{"result", nullptr}}},
      // Backups and updates with nothing mounted or offered (the link and
      // update flows have tables of their own).
      {"ListBackups", Json::array(), {{"result", Json::array()}}},
      {"CreateBackup", Json::array(), {{"error", "ui: no server configured"}}},
      {"RestoreBackup", Json::array(), {{"error", "ui: RestoreBackup needs a backup file name"}}},
      {"RestoreBackup", Json::array({"w.zip"}), {{"error", "ui: no server configured"}}},
      {"ApplyUpdate", Json::array(), {{"error", "ui: no update staged"}}},
      {"CurrentServerID", Json::array(), {{"status", 404}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.args.dump());
    EXPECT_EQ(Call(row.method, row.args), row.want);
  }
}

TEST_F(MethodsTest, RecordsHaveThePageShapes) {
  Json games = Call("ListGames");
  ASSERT_TRUE(games.contains("result")) << games;
  std::vector<std::string> ids;
  for (const auto& g : games["result"]) ids.push_back(g["id"]);
  // Compares the order as well as the ids; the index 1 used below relies on minecraft-java being
  // second.
  EXPECT_EQ(ids, (std::vector<std::string>{"minecraft-fabric", "minecraft-java",
                                           "minecraft-modpack-fabulously-optimized", "minecraft-paper"}));
  EXPECT_EQ(games["result"][1]["mono"], "MJ");

  Json settings = Call("GetSettings");
  ASSERT_TRUE(settings.contains("result")) << settings;
  EXPECT_EQ(settings["result"]["agentVersion"], "1.2.3-test");
  EXPECT_EQ(settings["result"]["account"], nullptr);
  EXPECT_EQ(settings["result"]["serversDir"], (h_.tmp.Path() / "servers").string());

  Json hw = Call("GetHardware");
  ASSERT_TRUE(hw.contains("result")) << hw;
  EXPECT_GT(hw["result"]["ramGb"].get<double>(), 0);
  EXPECT_TRUE(hw["result"]["summary"].get<std::string>().starts_with("Your PC: ")) << hw;

  // The table has no mount method, so the test mounts on the service directly. The page's calls
  // see it because both use the same object.
  ASSERT_FALSE(service_->MountServer(h_.Record("srv-frost", {})));
  Json snap = Call("SubscribeServer");
  ASSERT_TRUE(snap.contains("result")) << snap;
  EXPECT_EQ(snap["result"]["serverId"], "srv-frost");
  EXPECT_EQ(snap["result"]["address"], "frost.usc1.example.net:25565");
  EXPECT_EQ(snap["result"]["state"], "stopped");
  EXPECT_EQ(snap["result"]["players"], Json::array());
  // A stopped server reports -1 rather than 0, so the page can tell it from a running server
  // without players.
  EXPECT_EQ(snap["result"]["playerCount"], -1);

  // Sending to a stopped server succeeds as a call. The refusal appears as a warning in the
  // console, and the single line checked below shows that the command itself was not echoed.
  EXPECT_EQ(Call("SendCommand", Json::array({"say hi"})), (Json{{"result", nullptr}}));
  Json lines = Call("SubscribeConsole");
  ASSERT_EQ(lines["result"].size(), 1u) << lines;
  EXPECT_EQ(lines["result"][0]["kind"], "warn");
  EXPECT_EQ(lines["result"][0]["text"], "Server is stopped. Start it first.");
}

}  // namespace
}  // namespace hv::ui
