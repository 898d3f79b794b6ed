// The gateway client against an independent implementation of the protocol:
// a gateway written with Node's @grpc/grpc-js loading the same .proto.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakegw/node_gateway.h"
#include "gateway/gwclient.h"

namespace hv::gateway {
namespace {

using namespace std::chrono_literals;
using fakegw::NodeGateway;

// SetUp() skips the test before its body runs when the Node packages are absent, so a machine
// without them reports skips and not failures.
class AgainstNodeGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeGateway::Available())
      GTEST_SKIP() << "tests/node/node_modules is absent (npm ci --prefix tests/node)";
  }

  // The one-hour heartbeat keeps timed messages out of the short tests; a test that wants them
  // shortens it. Handlers and hooks stay unset here, and each test adds its own before moving the
  // config into Client::New().
  static Config Base(const std::string& addr) {
    Config c;
    c.addr = addr;
    c.device_id = "dev-node";
    c.refresh_token = "rt-node";
    c.agent_version = "0.1.0-beta.2";
    c.os_version = DefaultOsVersion();
    c.hostname = "host-1";
    c.insecure = true;
    c.heartbeat_interval = 1h;
    c.logger = log::Logger();
    return c;
  }
};

// Runs Run() on a thread until the test is done with it.
struct Runner {
  // Declaration order matters: the constructor starts the thread at once, and that thread reads
  // ctx and writes err, so both must be initialised before t.
  std::pair<Context, CancelFunc> ctx = Context().WithCancel();
  Error err;
  std::thread t;
  explicit Runner(Client& c) : t([this, &c] { err = c.Run(ctx.first); }) {}
  // Cancels first, then joins, and reads err only after the join, so the thread's write is
  // finished and visible. A second call finds the thread no longer joinable and just returns the
  // same error.
  Error Stop() {
    ctx.second();
    if (t.joinable()) t.join();
    return err;
  }
  // A failed ASSERT leaves the test body early, and destroying a thread that is still joinable
  // would terminate the process. A Runner must be declared after its client, so that it is
  // destroyed first and the thread is gone before the client is.
  ~Runner() { (void)Stop(); }
};

TEST_F(AgainstNodeGateway, SessionSequenceCommandsAndReconnect) {
  NodeGateway gw("basic");
  ASSERT_GT(gw.Port(), 0);
  std::atomic<int> commands{0}, grants{0};
  // The callbacks go into the config before the client exists, so they capture this pointer by
  // reference. It has to be set before Runner starts the thread that can call them.
  Client* client_ptr = nullptr;
  Config cfg = Base(gw.Addr());
  cfg.heartbeat_interval = 30ms;
  cfg.handler.on_command = [&](const agentgw::v1::Command& c) {
    EXPECT_EQ(c.command_id(), "cmd-node");
    EXPECT_EQ(c.type(), agentgw::v1::COMMAND_TYPE_CONSOLE);
    EXPECT_TRUE(c.console_confirmed());
    agentgw::v1::CommandResult r;
    r.set_command_id(c.command_id());
    r.set_ok(true);
    client_ptr->SendResult(r);
    ++commands;
  };
  cfg.handler.on_tunnel_grant = [&](const agentgw::v1::TunnelGrant& g) {
    EXPECT_EQ(g.ports_size(), 1);
    EXPECT_EQ(g.ports(0).public_port(), 25565);
    ++grants;
  };
  // Stands in for the wait between sessions: it queues a report while no session is up and returns
  // at once, so the reconnect follows without delay. The report should then be the first message
  // after the second session's hello.
  cfg.hooks.sleep = [&](const Context&, std::chrono::nanoseconds) {
    agentgw::v1::ServerStateReport rep;
    rep.set_server_id("srv-offline");
    rep.set_status(agentgw::v1::SERVER_STATUS_STOPPED);
    rep.set_player_count(-1);
    client_ptr->ReportServerState(rep);
    return Error();
  };
  auto made = Client::New(std::move(cfg));
  ASSERT_TRUE(made.ok());
  auto client = std::move(made).value();
  client_ptr = client.get();

  Runner run(*client);
  // A status in the session with index 1 is the last event the checks below depend on, so stopping
  // after it cannot cut the recording short.
  ASSERT_TRUE(gw.WaitFor([&] {
    for (const auto& m : gw.Events("msg")) {
      if (m["index"] == 1 && m["msg"].contains("status")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(run.Stop().Is(kErrCanceled));

  auto exchanges = gw.EventsNow("exchange");
  // One exchange for two or more sessions shows that the access token is kept across a reconnect;
  // both sessions below therefore carry node-jwt-1. The session count is a minimum because another
  // reconnect may begin before Stop() takes effect.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["req"]["refresh_token"], "rt-node");
  EXPECT_EQ(exchanges[0]["req"]["device_id"], "dev-node");
  EXPECT_EQ(exchanges[0]["req"]["agent_version"], "0.1.0-beta.2");
  EXPECT_EQ(exchanges[0]["authorization"], "");
  auto sessions = gw.EventsNow("session");
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["authorization"], "Bearer node-jwt-1");
  EXPECT_EQ(sessions[1]["authorization"], "Bearer node-jwt-1");

  std::vector<nlohmann::json> first, second;
  // Any index other than 0 lands in second, including that of a possible third session. That does
  // no harm, as only the first two entries of second are checked.
  for (const auto& m : gw.EventsNow("msg")) (m["index"] == 0 ? first : second).push_back(m["msg"]);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0]["msg"], "hello");
  EXPECT_EQ(first[0]["hello"]["os_version"], "linux/amd64");
  EXPECT_EQ(first[0]["hello"]["hostname"], "host-1");
  // The sequence has no gaps and starts at 1, so entry 0 must carry "1" and entry 3 "4". The
  // numbers arrive as JSON strings, hence to_string().
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i]["seq"], std::to_string(i + 1)) << first[i].dump();
  bool result_seen = false;
  // Heartbeats every 30ms can fall before or after the result, so it is searched for and not
  // expected at a fixed position. contains() must come first, because operator[] on a const json
  // object needs the key to exist.
  for (const auto& m : first) result_seen |= m.contains("result") && m["result"]["command_id"] == "cmd-node";
  EXPECT_TRUE(result_seen);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[0]["msg"], "hello");
  // Numbering starts again at 1 with each session instead of continuing from the first.
  EXPECT_EQ(second[0]["seq"], "1");
  EXPECT_EQ(second[1]["msg"], "status");
  EXPECT_EQ(second[1]["seq"], "2");
  EXPECT_EQ(second[1]["status"]["status"], "SERVER_STATUS_STOPPED");
  EXPECT_EQ(second[1]["status"]["player_count"], -1);
  // The counters span all sessions, so 1 also means that the reconnect did not deliver the command
  // or the grant a second time.
  EXPECT_EQ(commands.load(), 1);
  EXPECT_EQ(grants.load(), 1);
}

TEST_F(AgainstNodeGateway, UnauthenticatedForcesANewExchange) {
  NodeGateway gw("unauth");
  ASSERT_GT(gw.Port(), 0);
  Config cfg = Base(gw.Addr());
  // Returning no error without waiting lets the client go straight on to its next attempt.
  cfg.hooks.sleep = [](const Context&, std::chrono::nanoseconds) { return Error(); };
  auto client = std::move(Client::New(std::move(cfg))).value();
  Runner run(*client);
  ASSERT_TRUE(gw.WaitFor([&] { return gw.Events("session").size() >= 2; }));
  (void)run.Stop();
  auto exchanges = gw.EventsNow("exchange");
  // Unlike the plain reconnect above, the second session here must not reuse the first token: two
  // exchanges yield node-jwt-1 and then node-jwt-2.
  ASSERT_EQ(exchanges.size(), 2u);
  auto sessions = gw.EventsNow("session");
  EXPECT_EQ(sessions[0]["authorization"], "Bearer node-jwt-1");
  EXPECT_EQ(sessions[1]["authorization"], "Bearer node-jwt-2");
}

TEST_F(AgainstNodeGateway, RevocationStopsTheClient) {
  NodeGateway gw("revoke");
  ASSERT_GT(gw.Port(), 0);
  std::atomic<int> revoked{0};
  Config cfg = Base(gw.Addr());
  cfg.handler.on_revoked = [&](const agentgw::v1::Revoked& r) {
    EXPECT_EQ(r.reason(), "device removed from account");
    ++revoked;
  };
  auto client = std::move(Client::New(std::move(cfg))).value();
  // Run() is called on the test's own thread with a context nobody cancels, so it can return here
  // only if the client ends by itself.
  Error err = client->Run(Context());
  EXPECT_EQ(err.message(), "gwclient: device revoked");
  EXPECT_EQ(revoked.load(), 1);
  EXPECT_EQ(gw.EventsNow("session").size(), 1u);
}

// A gateway that accepts and at once ends every session cannot make the
// client spin: every reconnect waits its backoff, growing to the cap.
TEST_F(AgainstNodeGateway, ChurningGatewayIsMetWithBackoff) {
  NodeGateway gw("churn");
  ASSERT_GT(gw.Port(), 0);
  std::vector<std::chrono::nanoseconds> waits;
  auto [ctx, cancel] = Context().WithCancel();
  Config cfg = Base(gw.Addr());
  // A constant random value makes the waits exact, so they can be compared with a fixed list.
  cfg.hooks.random = [] { return 0.5; };
  cfg.hooks.sleep = [&, cancel = cancel](const Context& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    // The twelfth wait cancels the context, and c.err() then hands the cancellation back to Run().
    // Each wait follows one session, which gives the 12 sessions expected below.
    if (waits.size() == 12) cancel();
    return c.err();
  };
  auto client = std::move(Client::New(std::move(cfg))).value();
  EXPECT_TRUE(client->Run(ctx).Is(kErrCanceled));
  EXPECT_EQ(gw.EventsNow("session").size(), 12u);
  EXPECT_EQ(gw.EventsNow("exchange").size(), 1u);
  // The wait doubles from 1s to 256s over nine sessions; the next doubling would be 512s, so the
  // cap of 300s holds for the last three.
  const std::vector<std::chrono::nanoseconds> want = {1s,  2s,   4s,   8s,   16s,  32s,
                                                      64s, 128s, 256s, 300s, 300s, 300s};
  EXPECT_EQ(waits, want);
}

}  // namespace
}  // namespace hv::gateway
