// hv-agent -headless as a whole process, linked through a token stored by the
// token store, against the Node gateway of tests/node (@grpc/grpc-js, an
// independent implementation of the protocol) in its driven mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "devicelink/token_file.h"
#include "fakegw/node_gateway.h"
#include "platform/paths.h"
#include "serverstate/serverstate.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv::gatewaye2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using fakegw::NodeGateway;

// Runs the real hv-agent binary as a child process against a separate gateway process and judges
// it from outside: by the JSON events the gateway recorded, by the agent's stderr and by files in
// its data directory. The fixture gives each test its own temporary data directory, which has to
// be filled with token, configuration or server record before the agent starts. The linked tests
// then send messages through the gateway and wait for a result or a log line, because both
// processes run concurrently with the test. They finish by interrupting the agent, and totals such
// as the number of messages sent are mostly taken after that, when nothing more can arrive.
fs::path SourceDir() {
  const char* v = std::getenv("HV_SOURCE_DIR");
  return v != nullptr ? fs::path(v) : fs::path(".");
}

// The buffer starts zeroed and its last byte is withheld from the call, so the text stays
// terminated even if the name is cut. A failing call gives "".
std::string HostName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing npm install shows up
    // as this one instruction instead of as a gateway that will not start.
    ASSERT_TRUE(fs::exists(SourceDir() / "tests/node/node_modules/@grpc/grpc-js"))
        << "run: npm ci --prefix tests/node";
    // The token store and the agent find the data directory through ProgramData.
    ::setenv("ProgramData", data_root_.c_str(), 1);
    // StoreToken writes to the path the library works out, while Data() builds it by hand. The two
    // must agree, or a test would prepare one directory and inspect another.
    ASSERT_EQ(platform::AgentDataDir(), data_root_ / "Halvorn");
  }
  // Runs after a failed assertion as well. The agent goes first, so that it is not left talking to
  // a gateway that has already been taken away.
  void TearDown() override {
    agent_.reset();
    gateway_.reset();
  }

  fs::path Data() const { return data_root_ / "Halvorn"; }

  // Writes the token from the test's own process through the same library the agent uses. The
  // device id and refresh token chosen here are the ones the exchange request is later expected to
  // carry.
  void StoreToken() {
    tokens::DeviceToken t;
    t.device_id = "dev-e2e-1";
    t.refresh_token = "refresh-e2e-secret";
    t.scopes = std::vector<std::string>{"agent"};
    t.obtained_at = std::chrono::system_clock::now();
    ASSERT_TRUE(devicelink::StoreToken(t).ok());
    ASSERT_TRUE(fs::exists(devicelink::TokenPath()));
  }

  void WriteConfig(const Json& cfg) {
    fs::create_directories(Data());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller goes on to start the agent. A second call replaces the earlier
    // configuration.
    std::ofstream(Data() / "config.json") << cfg.dump();
  }

  // Starts the gateway, points the configuration at it and starts the agent;
  // returns once the session's hello arrived.
  void StartLinked() {
    StoreToken();
    // The order matters: the address is known only once the gateway runs, and the configuration
    // has to hold it before the agent is started.
    gateway_ = std::make_unique<NodeGateway>("driven");
    ASSERT_NE(gateway_->Port(), 0) << "the Node gateway did not start";
    addr_ = gateway_->Addr();
    WriteConfig({{"gateway_addr", addr_}});
    StartAgent();
    // WaitEvent hands back a null value when no matching event came, which is why the result is
    // tested with is_null. The agent's stderr is then printed as the likeliest explanation.
    Json hello =
        gateway_->WaitEvent([](const Json& e) { return e["event"] == "msg" && e["msg"].contains("hello"); });
    ASSERT_FALSE(hello.is_null()) << agent_->Err();
  }

  // emplace leaves an existing key alone, so a value passed in by the caller wins over these
  // defaults. SENTRY_DSN is given as nullopt, which is distinct from an empty string.
  void StartAgent(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("ProgramData", data_root_.string());
    env.emplace("HALVORN_GATEWAY_INSECURE", "1");
    env.emplace("SENTRY_DSN", std::nullopt);
    agent_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{HV_AGENT_BIN, "-headless"}, env,
                                                     data_root_.string());
  }

  // SIGINT, then the exit status and the interrupt line as the last line.
  void InterruptAndExpectCleanExit() {
    // Without this check an agent that had already ended by itself with status 0 would pass the
    // exit status test below.
    ASSERT_TRUE(agent_->Running()) << agent_->Err();
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
    const std::string err = agent_->Err();
    // The text is compared up to its final newline, so anything logged after the interrupt line
    // fails the test.
    EXPECT_TRUE(err.ends_with("level=INFO msg=\"hv-agent exiting (interrupt)\"\n")) << err;
  }

  // The stderr line holding `msg`, without its time.
  std::string Line(const std::string& msg) const {
    const std::string err = agent_->Err();
    // The closing quote is part of the search, so a longer message that merely begins with `msg`
    // does not match. The first occurrence counts, and a missing one gives "", which then fails
    // the caller's comparison.
    const size_t at = err.find("msg=\"" + msg + "\"");
    if (at == std::string::npos) return "";
    const size_t begin = err.rfind('\n', at);
    // On the first line of the log there is no newline before the match, so the line begins at 0.
    // If the line has no ending newline yet, the length passed to substr is huge and is cut to the
    // end of the text.
    const size_t line_begin = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = err.substr(line_begin, err.find('\n', at) - line_begin);
    // Everything before the level is dropped, as it differs from run to run: `time=T level=INFO
    // msg="x" a=1` becomes `level=INFO msg="x" a=1`. The search includes the leading space and the
    // +1 skips it.
    const size_t level = line.find(" level=");
    return level == std::string::npos ? line : line.substr(level + 1);
  }

  // Declaration order counts here: data_root_ is initialised from tmp_ and so must follow it.
  // Destruction runs in reverse, which ends both processes before the directory object goes.
  testing::TempDir tmp_{"hv-gwe2e"};
  fs::path data_root_ = tmp_.Path();
  std::string addr_;
  std::unique_ptr<NodeGateway> gateway_;
  std::unique_ptr<testing::ChildProcess> agent_;
};

TEST_F(GatewayE2E, LinkedAgentOpensItsSessionWithTheStoredToken) {
  StartLinked();
  ASSERT_TRUE(agent_->WaitErr("hv-agent running headless (Ctrl+C to exit)")) << agent_->Err();

  EXPECT_EQ(Line("gateway session starting"),
            "level=INFO msg=\"gateway session starting\" addr=" + addr_ + " device_id=dev-e2e-1");
  EXPECT_EQ(
      Line("HALVORN_GATEWAY_INSECURE=1: dialing the gateway WITHOUT TLS. Development only. If you are not "
           "running a local gateway, unset it now."),
      "level=WARN msg=\"HALVORN_GATEWAY_INSECURE=1: dialing the gateway WITHOUT TLS. Development only. If "
      "you "
      "are not running a local gateway, unset it now.\"");

  // ExchangeToken (no authorization), then Session with the Bearer token.
  std::vector<Json> calls;
  for (const Json& e : gateway_->AllEvents()) {
    if (e["event"] == "exchange" || e["event"] == "session") calls.push_back(e);
  }
  // Exactly two calls also shows that the agent needed no second exchange and opened no second
  // session.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["event"], "exchange");
  EXPECT_EQ(calls[0]["authorization"], "");
  EXPECT_EQ(calls[0]["req"], (Json{{"refresh_token", "refresh-e2e-secret"},
                                   {"device_id", "dev-e2e-1"},
                                   {"agent_version", "0.1.0-beta.2"}}));
  EXPECT_EQ(calls[1]["event"], "session");
  // The session presents node-jwt-1, not the stored refresh token, which appears only in the
  // exchange request.
  EXPECT_EQ(calls[1]["authorization"], "Bearer node-jwt-1");

  std::vector<Json> hellos = gateway_->Received([](const Json& m) { return m.contains("hello"); });
  ASSERT_EQ(hellos.size(), 1u);
  // The gateway's JSON carries seq as text, so it is compared with a string here and in the later
  // tests.
  EXPECT_EQ(hellos[0]["seq"], "1");
  EXPECT_EQ(hellos[0]["msg"], "hello");
  // Comparing whole objects makes an unexpected extra field fail too. The fixed os_version ties
  // this test to an agent running on linux/amd64.
  EXPECT_EQ(hellos[0]["hello"], (Json{{"device_id", "dev-e2e-1"},
                                      {"agent_version", "0.1.0-beta.2"},
                                      {"os_version", "linux/amd64"},
                                      {"hostname", HostName()}}));  // no capabilities

  InterruptAndExpectCleanExit();
}

TEST_F(GatewayE2E, CommandsAreAnsweredByTheExecutionTable) {
  StartLinked();
  struct Row {
    Json command;
    std::string error_class;
    std::string detail;
  };
  // The rows step through successive checks. A console line of only blanks counts as missing (r3),
  // a command without a type is reported as COMMAND_TYPE_UNSPECIFIED (r4c), and an unknown type is
  // named by its number (r4d). The r5 rows pass those checks, so their errors come from further
  // in.
  const std::vector<Row> rows{
      {{{"command_id", "r2"}, {"type", "COMMAND_TYPE_INSTALL"}, {"server_id", "srv-1"}},
       "invalid_command",
       "install requires recipe_id"},
      {{{"command_id", "r3"}, {"type", "COMMAND_TYPE_CONSOLE"}, {"console_line", " \t "}},
       "invalid_command",
       "console requires console_line"},
      {{{"command_id", "r4a"}, {"type", "COMMAND_TYPE_APPLY_CONFIG"}},
       "unsupported_action",
       "agent does not handle command type COMMAND_TYPE_APPLY_CONFIG"},
      {{{"command_id", "r4b"}, {"type", "COMMAND_TYPE_UPDATE_GAME"}},
       "unsupported_action",
       "agent does not handle command type COMMAND_TYPE_UPDATE_GAME"},
      {{{"command_id", "r4c"}},
       "unsupported_action",
       "agent does not handle command type COMMAND_TYPE_UNSPECIFIED"},
      {{{"command_id", "r4d"}, {"type", 42}}, "unsupported_action", "agent does not handle command type 42"},
      // With nothing installed the agent service answers for itself.
      {{{"command_id", "r5a"}, {"type", "COMMAND_TYPE_START"}, {"server_id", "srv-1"}},
       "command_failed",
       "ui: no server configured"},
      {{{"command_id", "r5b"},
        {"type", "COMMAND_TYPE_INSTALL"},
        {"server_id", "srv-1"},
        {"recipe_id", "minecraft-vanilla"},
        {"consent", {{"eula_accepted", true}, {"consented_by", "owner"}}}},
       "command_failed",
       "ui: unknown game \"minecraft-vanilla\""},
      {{{"command_id", "r5c"}, {"type", "COMMAND_TYPE_CONSOLE"}, {"console_line", "say hi"}},
       "command_failed",
       "no server configured"},
  };
  // All commands go out before any result is awaited, and results are looked up by id, so this
  // part does not depend on their order. Each command has the same seq 7 and is still answered, so
  // a repeated seq does not mark a duplicate.
  for (const Row& row : rows) gateway_->Send({{"seq", "7"}, {"command", row.command}});
  for (const Row& row : rows) {
    const std::string id = row.command["command_id"];
    SCOPED_TRACE(id);
    Json result = gateway_->WaitResult(id);
    ASSERT_FALSE(result.is_null()) << agent_->Err();
    EXPECT_EQ(result, (Json{{"command_id", id}, {"error_class", row.error_class}, {"detail", row.detail}}));
  }

  // Row 1: an empty id is answered, with no id to echo.
  gateway_->Send({{"command", {{"type", "COMMAND_TYPE_STOP"}}}});
  // There is no id to look up with WaitResult, so the answer is recognised by the absence of
  // command_id.
  Json empty = gateway_->WaitEvent([](const Json& e) {
    return e["event"] == "msg" && e["msg"].contains("result") && !e["msg"]["result"].contains("command_id");
  });
  ASSERT_FALSE(empty.is_null()) << agent_->Err();
  EXPECT_EQ(empty["msg"]["result"],
            (Json{{"error_class", "invalid_command"}, {"detail", "command_id is required"}}));

  EXPECT_NE(
      agent_->Err().find("level=INFO msg=\"gateway command received\" command_id=r4d type=42 server_id=\"\""),
      std::string::npos);
  EXPECT_NE(agent_->Err().find("level=WARN msg=\"gateway command failed\" command_id=r5a "
                               "error_class=command_failed detail=\"ui: no server configured\""),
            std::string::npos);

  // Every message of the session carries the next seq, starting at 1.
  InterruptAndExpectCleanExit();
  std::vector<Json> all = gateway_->Received([](const Json&) { return true; });
  // Nine rows give 11 messages: the hello, nine results and the answer to the command without an
  // id. Their seq values therefore run from "1" to "11". The test has to stay shorter than the
  // heartbeat interval for this count to hold.
  ASSERT_EQ(all.size(), rows.size() + 2);  // hello, results (no heartbeat within 30 s)
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["seq"], std::to_string(i + 1));
}

TEST_F(GatewayE2E, TheServiceReportsItsServerAndAnswersForIt) {
  // A server installed earlier: the agent service mounts it at start and
  // reports it once the session runs.
  serverstate::Record r;
  r.server_id = "srv-e2e";
  r.game_id = "minecraft-java";
  r.server_dir = data_root_.string();
  // A path that does not exist makes the START command s3 fail when the supervisor tries to launch
  // the server, without needing a real game.
  r.exe = "/nonexistent/java";
  r.last_state = "stopped";
  // Save returns an error value that is false on success. The record must be on disk before
  // StartLinked, since it is mounted when the agent starts.
  ASSERT_FALSE(serverstate::Store(Data() / "serverstate").Save(r));
  StartLinked();
  Json report = gateway_->WaitEvent([](const Json& e) {
    return e["event"] == "msg" && e["msg"].contains("status") && e["msg"]["status"]["server_id"] == "srv-e2e";
  });
  ASSERT_FALSE(report.is_null()) << agent_->Err();
  EXPECT_EQ(report["msg"]["status"]["status"], "SERVER_STATUS_STOPPED");

  struct Row {
    Json command;
    std::string error_class;
    std::string detail;
  };
  // One row for each stage a command can fail at: the server id is not hosted here, the server is
  // hosted but stopped, and the launch itself fails.
  const std::vector<Row> rows{
      {{{"command_id", "s1"}, {"type", "COMMAND_TYPE_STOP"}, {"server_id", "srv-other"}},
       "unknown_server",
       "this PC is not hosting server srv-other"},
      {{{"command_id", "s2"},
        {"type", "COMMAND_TYPE_CONSOLE"},
        {"server_id", "srv-e2e"},
        {"console_line", "stop"}},
       "server_offline",
       "agentctrl: server is not running"},
      {{{"command_id", "s3"}, {"type", "COMMAND_TYPE_START"}, {"server_id", "srv-e2e"}},
       "command_failed",
       "supervisor: start srv-e2e: "},
  };
  for (const Row& row : rows) gateway_->Send({{"seq", "7"}, {"command", row.command}});
  for (const Row& row : rows) {
    const std::string id = row.command["command_id"];
    SCOPED_TRACE(id);
    Json result = gateway_->WaitResult(id);
    ASSERT_FALSE(result.is_null()) << agent_->Err();
    // value() with a default turns a missing field into an ordinary mismatch instead of an
    // exception.
    EXPECT_EQ(result.value("error_class", ""), row.error_class);
    // Only the beginning is compared, because in row s3 the reason for the failed launch follows
    // the prefix.
    EXPECT_TRUE(result.value("detail", "").starts_with(row.detail)) << result;
  }
  // The page bridge runs in headless mode too; its address is in ui-url.
  EXPECT_TRUE(std::ifstream(Data() / "ui-url").good());
  InterruptAndExpectCleanExit();
  // The file has to exist while the agent runs and be gone after a clean exit, so its presence
  // tells whether the address in it is live.
  EXPECT_FALSE(fs::exists(Data() / "ui-url"));
}

TEST_F(GatewayE2E, ADuplicateCommandIsAnsweredOnce) {
  StartLinked();
  const Json cmd{{"command_id", "dup-1"}, {"type", "COMMAND_TYPE_RESTART"}};
  gateway_->Send({{"command", cmd}});
  // Waiting for the first result makes the second send a replay of a command already answered, not
  // of one still in progress.
  ASSERT_FALSE(gateway_->WaitResult("dup-1").is_null()) << agent_->Err();
  gateway_->Send({{"command", cmd}});
  ASSERT_TRUE(agent_->WaitErr("msg=\"gateway command replay ignored\" command_id=dup-1")) << agent_->Err();
  // Update and limit notices have no effect at all; a later command is still
  // answered, the replay never.
  const std::string before = agent_->Err();
  gateway_->Send({{"update", {{"version", "9.9.9"}, {"manifest_url", "https://example.invalid/m.json"}}}});
  gateway_->Send({{"limits", {{"max_servers", 1}, {"monthly_relay_bytes", "1000"}}}});
  // This command serves as a fence: it follows the notices on the same stream, so once its result
  // is in, they have been received and any log line from handling them in turn should be in the
  // stderr text.
  gateway_->Send({{"command", {{"command_id", "after-dup"}, {"type", "COMMAND_TYPE_STOP"}}}});
  ASSERT_FALSE(gateway_->WaitResult("after-dup").is_null());
  // Stderr only grows, so cutting off the length of the earlier snapshot leaves just what was
  // logged since. The words searched for must not occur in the log lines of after-dup either.
  const std::string during = agent_->Err().substr(before.size());
  EXPECT_EQ(during.find("update"), std::string::npos) << during;
  EXPECT_EQ(during.find("limit"), std::string::npos) << during;
  InterruptAndExpectCleanExit();
  std::vector<Json> sent = gateway_->Received([](const Json&) { return true; });
  // An answer to the replay would make this four.
  ASSERT_EQ(sent.size(), 3u);  // hello, the results of dup-1 and after-dup
  EXPECT_EQ(sent[1]["result"].value("command_id", ""), "dup-1");
  EXPECT_EQ(sent[2]["result"].value("command_id", ""), "after-dup");
}

TEST_F(GatewayE2E, ATunnelGrantStartsTheRelayClient) {
  // The stand-in client, installed as a verified client of an earlier run.
  const fs::path tools = Data() / "tools";
  fs::create_directories(tools);
  const fs::path client = tools / "frpc-0.69.1";
  fs::copy_file(SourceDir() / "tests/fakefrpc/fakefrpc.py", client);
  // Mode 0755: the copied script must be executable, as the agent starts it directly as its relay
  // client.
  fs::permissions(client, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The digest is taken from the copy itself, so the .sha256 file beside it matches whatever the
  // script currently contains.
  auto digest = FileDigestHex(client, DigestAlgo::kSha256);
  ASSERT_TRUE(digest.ok());
  std::ofstream(tools / "frpc-0.69.1.sha256") << *digest << "\n";

  StartLinked();
  gateway_->Send(
      {{"tunnel",
        {{"tunnel_id", "t-1"},
         {"pop_address", "127.0.0.1:7000"},
         {"public_host", "brave-otter-1234.play.example"},
         {"tunnel_token", "tunnel-secret"},
         {"ports", {{{"name", "game"}, {"proto", "tcp"}, {"public_port", 25565}, {"local_port", 0}}}}}}});
  ASSERT_TRUE(agent_->WaitErr("msg=\"tunnel up: share this address\"")) << agent_->Err();
  EXPECT_EQ(Line("tunnel up: share this address"),
            "level=INFO msg=\"tunnel up: share this address\" public_host=brave-otter-1234.play.example "
            "tunnel_id=t-1");

  // The stand-in parsed the configuration: the default local port of "game".
  const fs::path parsed = Data() / "relay" / "fakefrpc.parsed.json";
  ASSERT_TRUE(agent_->WaitFor([&](const std::string&, const std::string&) { return fs::exists(parsed); }));
  Json cfg;
  // The file can exist before it is completely written. Parsing without exceptions yields a
  // discarded value for partial text, so the wait goes on until the whole document parses.
  ASSERT_TRUE(agent_->WaitFor([&](const std::string&, const std::string&) {
    std::ifstream in(parsed);
    cfg = Json::parse(in, nullptr, false);
    return !cfg.is_discarded();
  }));
  EXPECT_EQ(cfg.value("serverAddr", ""), "127.0.0.1") << cfg.dump();
  EXPECT_EQ(cfg.value("serverPort", 0), 7000) << cfg.dump();
  ASSERT_EQ(cfg["proxies"].size(), 1u) << cfg.dump();
  // The proxy name joins the first label of public_host with the port's name:
  // "brave-otter-1234.play.example" and "game" give "brave-otter-1234-game".
  EXPECT_EQ(cfg["proxies"][0].value("name", ""), "brave-otter-1234-game");
  EXPECT_EQ(cfg["proxies"][0].value("localPort", 0), 25565);
  EXPECT_EQ(cfg["proxies"][0].value("remotePort", 0), 25565);
  // Searches the whole document, so the test requires the token to reach the client but does not
  // fix the key it is stored under.
  EXPECT_NE(cfg.dump().find("tunnel-secret"), std::string::npos) << cfg.dump();
  // Its output reaches the agent's log.
  EXPECT_TRUE(agent_->WaitErr("fakefrpc: proxy brave-otter-1234-game tcp 127.0.0.1:25565 -> 25565"))
      << agent_->Err();

  // A grant without a token is refused before the relay manager sees it.
  gateway_->Send(
      {{"tunnel", {{"tunnel_id", "t-2"}, {"pop_address", "127.0.0.1:7000"}, {"public_host", "x.example"}}}});
  ASSERT_TRUE(agent_->WaitErr("msg=\"tunnel grant unusable\"")) << agent_->Err();
  EXPECT_EQ(Line("tunnel grant unusable"),
            "level=ERROR msg=\"tunnel grant unusable\" err=\"relay: TunnelGrant carries no tunnel_token\" "
            "tunnel_id=t-2");

  InterruptAndExpectCleanExit();
  // The relay client was closed with the run: the process is gone, and so is
  // its configuration (it holds the token).
  std::ifstream starts(Data() / "relay" / "fakefrpc.starts");
  int pid = 0;
  ASSERT_TRUE(starts >> pid);
  // A process keeps its /proc entry until it has been reaped, so this requires more than that the
  // client was told to stop.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(fs::exists(Data() / "relay" / "frpc.toml"));
}

TEST_F(GatewayE2E, RevocationWipesTheTokenAndStopsReconnecting) {
  StartLinked();
  gateway_->Send({{"revoked", {{"reason", "unlinked from the dashboard"}}}});
  ASSERT_TRUE(agent_->WaitErr("msg=\"this PC was unlinked;")) << agent_->Err();
  EXPECT_EQ(
      Line("this PC was unlinked; wiping the device token. Your servers are still running, but friends can't "
           "connect until you re-link."),
      "level=WARN msg=\"this PC was unlinked; wiping the device token. Your servers are still running, but "
      "friends can't connect until you re-link.\" reason=\"unlinked from the dashboard\"");
  // The warning is logged as the wipe begins, so seeing it does not prove that the file is gone
  // yet; the check is repeated until it is.
  ASSERT_TRUE(agent_->WaitFor(
      [](const std::string&, const std::string&) { return !fs::exists(devicelink::TokenPath()); }));

  // The gateway closes the stream: the loop ends for good instead of reconnecting.
  gateway_->EndSession();
  ASSERT_TRUE(agent_->WaitErr("msg=\"gateway session loop ended\"")) << agent_->Err();
  EXPECT_EQ(Line("gateway session loop ended"),
            "level=WARN msg=\"gateway session loop ended\" err=\"gwclient: device revoked\"");
  // Losing the link ends only the session loop. The process itself goes on until it is
  // interrupted.
  EXPECT_TRUE(agent_->Running());

  InterruptAndExpectCleanExit();
  // Each comparison adds 0 or 1. A reconnect would show up as a second exchange or session, even
  // if it failed later and logged nothing.
  int exchanges = 0, sessions = 0;
  for (const Json& e : gateway_->AllEvents()) {
    exchanges += e["event"] == "exchange";
    sessions += e["event"] == "session";
  }
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(agent_->Err().find("reconnecting"), std::string::npos);
}

TEST_F(GatewayE2E, UnreadableTokenRunsUnlinked) {
  // StoreToken is not used here, so the directory has to be made by hand. No gateway is started
  // either, as the agent should end before needing one.
  fs::create_directories(Data() / "identity");
  std::ofstream(Data() / "identity" / "device-token.bin") << "not a sealed token";
  StartAgent();
  // No signal is sent: an unlinked headless agent ends by itself, and with status 0 although an
  // error was logged.
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string err = agent_->Err();
  EXPECT_NE(err.find("level=ERROR msg=\"device token load failed; running unlinked\" err="),
            std::string::npos)
      << err;
  // A credential is there, only unreadable: no advice to link from scratch.
  EXPECT_EQ(err.find("hv-agent link"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("msg=\"hv-agent exiting (headless and not linked: nothing to do)\"\n")) << err;
}

TEST_F(GatewayE2E, ClientThatCannotBeCreatedRunsUnlinked) {
  StoreToken();
  // The token is valid this time, so the failure comes from the empty address, after the token was
  // loaded. The outcome is the same as with an unreadable token: an error line, then a normal
  // exit.
  WriteConfig({{"gateway_addr", ""}});
  StartAgent();
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string err = agent_->Err();
  EXPECT_NE(err.find("level=ERROR msg=\"gateway client init failed; running unlinked\" "
                     "err=\"gwclient: Addr is required\""),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("msg=\"hv-agent exiting (headless and not linked: nothing to do)\"\n")) << err;
}

}  // namespace
}  // namespace hv::gatewaye2e
