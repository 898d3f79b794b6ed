/*
 * Runs a Client against a fake gateway and checks what each side saw. A test fills in a Config,
 * scripts the gateway through on_session and on_exchange before anything connects, starts Run on a
 * second thread, waits for a condition on the gateway's record, stops the client and then examines
 * the recorded sessions, exchanges and log lines. The hooks for sleep, clock and random turn
 * backoff and heartbeat timing into exact figures. Construction checks, backoff arithmetic, status
 * text and UTF-8 repair need no gateway and come first; the TLS tests come last with certificates
 * of their own.
 */
#include "gateway/gwclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakegw/fake_gateway.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv::gateway {
namespace {

using namespace std::chrono_literals;
using agentgw::v1::AgentToServer;
using fakegw::FakeGateway;
using fakegw::SessionStream;

// Host names are resolved by the system's resolver, not c-ares, whose
// resolver leaks a few bytes per process that the leak checker reports.
const bool kNativeResolver = [] { return setenv("GRPC_DNS_RESOLVER", "native", 1) == 0; }();

// Log lines kept for inspection.
struct LogLines {
  // Guards lines: the client logs from its own threads while a test may be polling Count.
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger Make(log::Level min = log::Level::kDebug) {
    // The sink holds a pointer to this object, so a LogLines has to outlive the client that logs
    // to it; the tests declare it before the client.
    return log::Logger(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        },
        min);
  }
  // Counts lines that contain the needle, not occurrences: a line holding it twice adds one.
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// A configuration that passes every check in New, so a test changes only the field it is about.
// Setting a logger keeps the client off the process logger, which is the default when none is
// given.
Config BaseConfig(const std::string& addr) {
  Config c;
  c.addr = addr;
  c.device_id = "dev-1";
  c.refresh_token = "rt-1";
  c.agent_version = "1.2.3";
  c.os_version = "linux/amd64";
  c.hostname = "pc-1";
  c.insecure = true;
  // An hour keeps heartbeats out of the recorded messages; tests that want them set a shorter
  // interval.
  c.heartbeat_interval = 1h;
  c.logger = log::Logger();
  return c;
}

// Runs the client on a thread of its own until the test ends it.
class Running {
 public:
  // The thread starts inside the constructor and keeps a reference to the client, so the client
  // must be declared before the Running object and be destroyed after it.
  explicit Running(Client& c) : thread_([this, &c] { err_ = c.Run(ctx_); }) {}
  // Joins even when an assertion leaves the test early, since destroying a std::thread that is
  // still joinable terminates the process.
  ~Running() { (void)Stop(); }
  // Cancels first, because Run would otherwise go on reconnecting and the join would not return.
  // err_ is written by the thread and read only after the join, which is why it needs no lock. A
  // second call finds the thread joined and returns the same error.
  Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  Error Join() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  std::pair<Context, CancelFunc> pair_ = Context().WithCancel();
  Context ctx_ = pair_.first;
  CancelFunc cancel_ = pair_.second;
  Error err_;
  // Declared last on purpose: members are initialised in declaration order, and the new thread
  // uses ctx_ and err_ at once.
  std::thread thread_;
};

TEST(GwClientNew, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;
  };
  // Two cases leave two fields empty at a time; the message that comes back shows which check runs
  // first. An empty RefreshToken is reported ahead of an empty AgentVersion, for example.
  const Case cases[] = {
      {"empty Addr and DeviceID: the Addr first", [](Config& c) { c.addr.clear(), c.device_id.clear(); },
       "gwclient: Addr is required"},
      {"empty DeviceID", [](Config& c) { c.device_id.clear(); },
       "gwclient: DeviceID and RefreshToken are required"},
      {"empty RefreshToken and AgentVersion",
       [](Config& c) { c.refresh_token.clear(), c.agent_version.clear(); },
       "gwclient: DeviceID and RefreshToken are required"},
      {"empty AgentVersion", [](Config& c) { c.agent_version.clear(); },
       "gwclient: AgentVersion is required (Hello contract)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig("127.0.0.1:1");
    c.edit(cfg);
    auto r = Client::New(std::move(cfg));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(GwClientNew, DefaultsAndTheInsecureWarning) {
  LogLines logs;
  Config cfg = BaseConfig("127.0.0.1:1");
  // A negative interval counts as unset just as zero does, so -1 s becomes 30 s. The backoff base
  // and cap stay at their zero defaults and become 1 s and 5 min.
  cfg.heartbeat_interval = -1s;
  cfg.logger = logs.Make();
  auto c = Client::New(std::move(cfg));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->config().heartbeat_interval, 30s);
  EXPECT_EQ((*c)->config().backoff_base, 1s);
  EXPECT_EQ((*c)->config().backoff_cap, 5min);
  EXPECT_EQ(logs.Count("level=WARN msg=\"gwclient: INSECURE DIAL ENABLED (no TLS)."), 1);
  EXPECT_EQ(logs.Count("component=gwclient"), 1);

  Config tls = BaseConfig("127.0.0.1:1");
  // The same LogLines is used again, so the INSECURE count must stay at 1: a TLS client adds no
  // warning.
  tls.insecure = false;
  tls.logger = logs.Make();
  ASSERT_TRUE(Client::New(std::move(tls)).ok());
  EXPECT_EQ(logs.Count("INSECURE"), 1);
  // Tied to the build target: the header lists a different text for Windows and for arm64.
  EXPECT_EQ(DefaultOsVersion(), "linux/amd64");
}

TEST(GwClientBackoff, CentreValuesAndJitterBounds) {
  // Attempt 8 gives 256 s; attempt 9 would double to 512 s and is held at the cap of 300 s, as are
  // all later ones.
  const std::chrono::seconds centres[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  for (int a = 0; a < 12; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(JitteredBackoff(1s, 5min, a, 0.5), centres[a]);
    // Converted to nanoseconds before the arithmetic: in whole seconds, 1 s * 3 / 4 would truncate
    // to 0. For attempt 3 the bounds are 6 s, which r = 0 reaches, and 10 s, which stays out of
    // reach because r is below 1.
    EXPECT_EQ(JitteredBackoff(1s, 5min, a, 0.0), std::chrono::nanoseconds(centres[a]) * 3 / 4);
    EXPECT_LT(JitteredBackoff(1s, 5min, a, 0.999999), std::chrono::nanoseconds(centres[a]) * 5 / 4);
  }
  // 1 s doubled a thousand times would overflow the nanosecond count; the doubling has to stop
  // once the cap is reached.
  EXPECT_EQ(JitteredBackoff(1s, 5min, 1000, 0.5), 300s);
}

// gRPC statuses read as Go's do; a code without a name (one from a newer
// peer) by its number.
TEST(GwClientStatus, TextNamesTheCodeOrItsNumber) {
  // CANCELLED is spelt with one l in the text, unlike the C++ enumerator. The value 20 lies above
  // the highest code gRPC defines, 16, so it has no name to print.
  const std::pair<grpc::StatusCode, std::string> cases[] = {
      {grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = why"},
      {grpc::StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = why"},
      {static_cast<grpc::StatusCode>(20), "rpc error: code = Code(20) desc = why"},
  };
  for (const auto& [code, text] : cases) {
    const StatusError e(grpc::Status(code, "why"));
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.code(), code);
  }
}

TEST(GwClientUtf8, InvalidBytesBecomeReplacementCharacters) {
  agentgw::v1::LogBatch b;
  b.set_server_id("s\xff");
  // 0xC3 opens a two-byte sequence but a space follows, so only the 0xC3 is replaced and the space
  // survives.
  b.add_lines()->set_line("bad \xc3 byte");
  b.add_lines()->set_line("fine é");
  b.mutable_lines(1)->set_level("w\xc3");
  // The log batch's own walk mends what the walk over every field does.
  agentgw::v1::LogBatch generic = b;
  // The cast selects the overload that walks by reflection. Without it the LogBatch overload would
  // be the better match and the test would compare that function with itself.
  MakeValidUtf8(static_cast<google::protobuf::Message&>(generic));
  MakeValidUtf8(b);
  EXPECT_EQ(b.server_id(), "s\xEF\xBF\xBD");
  EXPECT_EQ(b.lines(0).line(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(b.lines(1).line(), "fine é");
  EXPECT_EQ(b.lines(1).level(), "w\xEF\xBF\xBD");
  // Equal bytes show that the two overloads agree on every field set here. A string field added to
  // LogBatch needs handling in the field-by-field overload, and a bad value here to cover it.
  EXPECT_EQ(b.SerializeAsString(), generic.SerializeAsString());

  // Repeated strings too: the bad one is mended, its neighbours stay.
  agentgw::v1::AgentToServer msg;
  auto* hello = msg.mutable_hello();
  hello->add_capabilities("ok");
  // The first two bytes of the three-byte euro sign, as when a text is cut at a byte limit. The
  // whole sign in the next entry must come through unchanged.
  hello->add_capabilities("cut \xe2\x82");
  hello->add_capabilities("€");
  MakeValidUtf8(msg);
  EXPECT_EQ(hello->capabilities(0), "ok");
  EXPECT_EQ(hello->capabilities(1), "cut \xEF\xBF\xBD\xEF\xBF\xBD");  // one for each byte
  EXPECT_EQ(hello->capabilities(2), "€");
}

// Gives each test a gateway of its own. As a fixture member it outlives the locals of the test
// body, so the client and its thread are gone before the gateway is.
class GwClient : public ::testing::Test {
 protected:
  void SetUp() override { gw_.Start(); }

  std::unique_ptr<Client> Make(Config cfg) {
    auto c = Client::New(std::move(cfg));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The error text is evaluated only if the check fails.
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(c).value();
  }

  static AgentToServer::MsgCase Arm(const AgentToServer& m) { return m.msg_case(); }

  FakeGateway gw_;
};

TEST_F(GwClient, ExchangeHelloHeartbeatsAndQueuedMessagesInSequence) {
  std::atomic<int> sleeps{0};
  // The sleep hook needs the client, yet the configuration holding the hook is consumed to make
  // the client. The pointer is therefore filled in afterwards, before Run starts and can call the
  // hook.
  Client* client_ptr = nullptr;
  Config cfg = BaseConfig(gw_.Addr());
  cfg.heartbeat_interval = 20ms;
  cfg.capabilities = {"cap-a"};
  // Replaces the backoff wait and returns no error, so Run goes straight on to the next session
  // with this result already queued.
  cfg.hooks.sleep = [&](const Context&, std::chrono::nanoseconds) {
    // Between sessions: a result produced while no session is open.
    agentgw::v1::CommandResult r;
    r.set_command_id("after-reconnect");
    client_ptr->SendResult(r);
    ++sleeps;
    return Error();
  };
  gw_.on_session = [&](int index, grpc::ServerContext*, SessionStream* s) {
    if (index == 0) {
      // Six messages make up the whole expected opening: hello, report, result and three
      // heartbeats. Returning UNAVAILABLE then ends the session and forces a reconnect.
      gw_.ReadUntil(0, 6, s);
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away");
    }
    // Reads until the client closes the stream; returning sooner would end the session and start
    // another backoff.
    while (gw_.Read(index, s)) {
    }
    return grpc::Status::OK;
  };
  auto client = Make(std::move(cfg));
  client_ptr = client.get();
  agentgw::v1::ServerStateReport rep;
  rep.set_server_id("srv-1");
  rep.set_status(agentgw::v1::SERVER_STATUS_ONLINE);
  // Both messages are queued before Run starts, so they wait for the session and follow its hello
  // as seq 2 and 3, ahead of the first heartbeat 20 ms later.
  client->ReportServerState(rep);
  agentgw::v1::CommandResult res;
  res.set_command_id("cmd-1");
  res.set_ok(true);
  client->SendResult(res);

  Running run(*client);
  // Conditions passed to WaitFor use the _locked accessors; code outside it uses Sessions() and
  // Exchanges().
  ASSERT_TRUE(gw_.WaitFor([&] {
    const auto& s = gw_.sessions_locked();
    return s.size() >= 2 && s[1].received.size() >= 2;
  }));
  EXPECT_TRUE(run.Stop().Is(kErrCanceled));

  auto ex = gw_.Exchanges();
  ASSERT_EQ(ex.size(), 1u);  // the token was still good for the second session
  EXPECT_EQ(ex[0].req.refresh_token(), "rt-1");
  EXPECT_EQ(ex[0].req.device_id(), "dev-1");
  EXPECT_EQ(ex[0].req.agent_version(), "1.2.3");
  // The first exchange has no access token to present, so it goes out without an authorization
  // value.
  EXPECT_EQ(ex[0].authorization, "");

  auto sessions = gw_.Sessions();
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].authorization, "Bearer jwt-1");
  const auto& first = sessions[0].received;
  ASSERT_GE(first.size(), 6u);
  ASSERT_EQ(Arm(first[0]), AgentToServer::kHello);
  EXPECT_EQ(first[0].hello().device_id(), "dev-1");
  EXPECT_EQ(first[0].hello().agent_version(), "1.2.3");
  EXPECT_EQ(first[0].hello().os_version(), "linux/amd64");
  EXPECT_EQ(first[0].hello().hostname(), "pc-1");
  ASSERT_EQ(first[0].hello().capabilities_size(), 1);
  // One counter numbers hello, queued messages and heartbeats alike, starting at 1 with no gaps.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].seq(), i + 1) << i;
  EXPECT_EQ(Arm(first[1]), AgentToServer::kStatus);
  EXPECT_EQ(first[1].status().server_id(), "srv-1");
  EXPECT_EQ(Arm(first[2]), AgentToServer::kResult);
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(Arm(first[i]), AgentToServer::kHeartbeat);
    EXPECT_GT(first[i].heartbeat().sent_at().seconds(), 0);
  }

  const auto& second = sessions[1].received;
  EXPECT_EQ(sessions[1].authorization, "Bearer jwt-1");
  ASSERT_EQ(Arm(second[0]), AgentToServer::kHello);
  // The sequence starts again at 1 with each session rather than continuing from the last one.
  EXPECT_EQ(second[0].seq(), 1u);
  ASSERT_EQ(Arm(second[1]), AgentToServer::kResult);
  EXPECT_EQ(second[1].result().command_id(), "after-reconnect");
  EXPECT_EQ(second[1].seq(), 2u);
  // One wait for two sessions: nothing is slept before the first, and cancelling the second does
  // not lead to another wait.
  EXPECT_EQ(sleeps.load(), 1);
}

TEST_F(GwClient, UnauthenticatedForcesAnExchangeBeforeTheNextSession) {
  Config cfg = BaseConfig(gw_.Addr());
  LogLines logs;
  cfg.logger = logs.Make();
  cfg.hooks.sleep = [](const Context&, std::chrono::nanoseconds) { return Error(); };
  gw_.on_session = [&](int index, grpc::ServerContext*, SessionStream* s) {
    // Only this status makes the client give up its cached token. After UNAVAILABLE, in the test
    // above, jwt-1 was used again and one exchange served both sessions.
    if (index == 0) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token revoked");
    while (gw_.Read(index, s)) {
    }
    return grpc::Status::OK;
  };
  auto client = Make(std::move(cfg));
  Running run(*client);
  ASSERT_TRUE(gw_.WaitFor([&] { return gw_.sessions_locked().size() >= 2; }));
  (void)run.Stop();
  auto ex = gw_.Exchanges();
  // The second exchange can only come from the refusal.
  ASSERT_EQ(ex.size(), 2u);
  auto sessions = gw_.Sessions();
  EXPECT_EQ(sessions[0].authorization, "Bearer jwt-1");
  EXPECT_EQ(sessions[1].authorization, "Bearer jwt-2");
  // Refused at the hello or on the stream, depending on who is first.
  EXPECT_EQ(logs.Count("rpc error: code = Unauthenticated desc = token revoked\" attempt=1"), 1);
}

TEST_F(GwClient, BackoffFiguresWithInjectedClockAndRandom) {
  std::vector<std::chrono::nanoseconds> waits;
  // Atomic because the gateway's session callback advances it while the client reads it. It stands
  // still otherwise, so the other sessions appear to last 0 s.
  std::atomic<int64_t> mono_s{0};
  auto [ctx, cancel] = Context().WithCancel();
  Config cfg = BaseConfig(gw_.Addr());
  // At 0.5 the jitter factor is exactly 1, so each wait equals its centre value.
  cfg.hooks.random = [] { return 0.5; };
  cfg.hooks.mono_now = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(mono_s.load()));
  };
  cfg.hooks.sleep = [&, cancel = cancel](const Context& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    // Cancelling inside the wait and returning the context's error follows the contract of the
    // real sleep, and Run must end there instead of opening an eighth session.
    if (waits.size() == 7) cancel();
    return c.err();
  };
  gw_.on_session = [&](int index, grpc::ServerContext*, SessionStream*) {
    // 45 s is past kStableSession, so the backoff starts over: the next wait is 0.75 + 0.5 * (30 -
    // 0.75) = 15.375 s instead of the 16 s that a fifth failure in a row would give. That wait
    // counts as attempt 0, hence 2 s and 4 s after it.
    if (index == 4) mono_s += 45;  // this one stayed up for 45 s
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "nope");
  };
  auto client = Make(std::move(cfg));
  Error err = client->Run(ctx);
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.message();
  // After the session of 45 s the first wait is spread: halfway from 0.75 s
  // to 30 s at r = 0.5.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 15375ms, 2s, 4s}));
  // Cancelled during the seventh wait: no further attempt.
  EXPECT_EQ(gw_.Sessions().size(), 7u);
}

TEST_F(GwClient, RevocationEndsRunWithoutReconnecting) {
  LogLines logs;
  std::atomic<int> revoked_calls{0};
  Config cfg = BaseConfig(gw_.Addr());
  cfg.logger = logs.Make();
  cfg.handler.on_revoked = [&](const agentgw::v1::Revoked& r) {
    EXPECT_EQ(r.reason(), "stolen");
    ++revoked_calls;
  };
  gw_.on_session = [&](int index, grpc::ServerContext*, SessionStream* s) {
    // Waits for the hello, so the revocation reaches a session that is properly open.
    gw_.ReadUntil(index, 1, s);
    agentgw::v1::ServerToAgent m;
    m.set_seq(1);
    m.mutable_revoked()->set_reason("stolen");
    s->Write(m);
    // A second revocation in the same session: the callback and the log line come once per
    // message, so both are expected twice.
    m.set_seq(2);
    s->Write(m);
    return grpc::Status::OK;
  };
  auto client = Make(std::move(cfg));
  // This context is never cancelled, so only the revocation can end Run. The stream itself closes
  // with OK, which would otherwise lead to a reconnect.
  Error err = client->Run(Context());
  EXPECT_EQ(err.message(), "gwclient: device revoked");
  EXPECT_EQ(revoked_calls.load(), 2);
  EXPECT_TRUE(client->Revoked());
  EXPECT_EQ(gw_.Sessions().size(), 1u);
  EXPECT_EQ(logs.Count("level=WARN msg=\"device revoked by gateway\" component=gwclient reason=stolen"), 2);
  // The revoked state belongs to the client, not to one run: calling Run again gives the same
  // error.
  EXPECT_EQ(client->Run(Context()).message(), "gwclient: device revoked");
}

TEST_F(GwClient, DispatchByArm) {
  LogLines logs;
  std::atomic<int> commands{0}, grants{0};
  Config cfg = BaseConfig(gw_.Addr());
  cfg.logger = logs.Make();
  cfg.handler.on_command = [&](const agentgw::v1::Command& c) {
    EXPECT_EQ(c.command_id(), "c-1");
    EXPECT_TRUE(c.console_confirmed());
    ++commands;
  };
  cfg.handler.on_tunnel_grant = [&](const agentgw::v1::TunnelGrant& g) {
    EXPECT_EQ(g.tunnel_token(), "tt");
    ++grants;
  };
  gw_.on_session = [&](int index, grpc::ServerContext*, SessionStream* s) {
    gw_.ReadUntil(index, 1, s);
    agentgw::v1::ServerToAgent m;
    m.set_seq(7);
    m.mutable_command()->set_command_id("c-1");
    m.mutable_command()->set_console_confirmed(true);
    s->Write(m);
    // The arms form a oneof, so setting the tunnel clears the command in the reused message; the
    // command handler therefore sees one call, not several.
    m.mutable_tunnel()->set_tunnel_token("tt");
    s->Write(m);
    // No callback is set for the update or the limits, and both must pass without effect.
    m.mutable_update()->set_version("9");
    s->Write(m);
    m.mutable_limits()->set_max_servers(3);
    s->Write(m);
    // No arm is set, which is also how an arm unknown to this build looks after parsing. It is
    // sent last, and a stream keeps its order, so its log line shows that the four messages before
    // it have been dispatched.
    agentgw::v1::ServerToAgent empty;
    empty.set_seq(42);
    s->Write(empty);
    while (gw_.Read(index, s)) {
    }
    return grpc::Status::OK;
  };
  auto client = Make(std::move(cfg));
  Running run(*client);
  // Polls for up to 6 s, since nothing on the gateway's side shows when the client has handled a
  // message.
  for (int i = 0; i < 600 && logs.Count("server message ignored (unknown arm)") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  (void)run.Stop();
  EXPECT_EQ(commands.load(), 1);
  EXPECT_EQ(grants.load(), 1);
  EXPECT_EQ(logs.Count("level=DEBUG msg=\"server message ignored (unknown arm)\" component=gwclient seq=42"),
            1);
  EXPECT_EQ(logs.Count("max_servers"), 0);
}

TEST_F(GwClient, ShortLivedTokenIsRefreshedBeforeTheSessionAndAtTheHeartbeat) {
  const auto now = std::chrono::system_clock::now();
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Each token lasts 300 s against a margin of 600 s, so it is due for refresh as soon as it
  // arrives: one exchange comes before the session, the next with the first heartbeat.
  gw_.on_exchange = [&](int n, agentgw::v1::ExchangeTokenResponse* resp) {
    resp->set_access_jwt("jwt-" + std::to_string(n));
    resp->mutable_expires_at()->set_seconds(now_s + 300);  // inside the 10-minute margin
    if (n == 2) resp->mutable_server_time()->set_seconds(now_s + 100);
    return grpc::Status::OK;
  };
  Config cfg = BaseConfig(gw_.Addr());
  cfg.heartbeat_interval = 20ms;
  auto client = Make(std::move(cfg));
  Running run(*client);
  ASSERT_TRUE(gw_.WaitFor([&] { return gw_.exchanges_locked().size() >= 2; }));
  (void)run.Stop();
  auto ex = gw_.Exchanges();
  EXPECT_EQ(ex[0].authorization, "");
  EXPECT_EQ(ex[1].authorization, "Bearer jwt-1");  // under the session's call
  EXPECT_EQ(gw_.Sessions().size(), 1u);            // the session went on
  auto tok = client->CachedToken();
  // Only the prefix is checked, because the number in the token depends on how many heartbeats
  // fitted in before the stop.
  EXPECT_EQ(tok.jwt.rfind("jwt-", 0), 0u);
}

// A server flooding its console keeps the outbound queue from ever
// emptying; heartbeats, and the token refresh after each, still go out on
// time, between the log batches.
TEST_F(GwClient, HeartbeatsAndTokenRefreshGoOutWhileTheQueueStaysBusy) {
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  gw_.on_exchange = [&](int n, agentgw::v1::ExchangeTokenResponse* resp) {
    resp->set_access_jwt("jwt-" + std::to_string(n));
    resp->mutable_expires_at()->set_seconds(now_s + 300);  // inside the 10-minute margin
    return grpc::Status::OK;
  };
  Config cfg = BaseConfig(gw_.Addr());
  // With the clock below, 5 s means about five looks at the clock, so heartbeats fall due by the
  // sender's progress and not by real time.
  cfg.heartbeat_interval = 5s;
  // Every look at the monotonic clock finds it a second later.
  std::atomic<int64_t> mono_s{0};
  cfg.hooks.mono_now = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++mono_s)); };
  auto client = Make(std::move(cfg));
  auto batch = [](int i) {
    agentgw::v1::LogBatch b;
    b.set_server_id("srv");
    b.set_first_seq(static_cast<uint64_t>(i));
    b.add_lines()->set_line("[Server thread/INFO]: flood line " + std::to_string(i));
    return b;
  };
  // Fills the queue exactly before Run starts; nothing drains it yet, so none of these batches is
  // dropped.
  for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) client->SendLogBatch(batch(i));
  ASSERT_EQ(client->Queued(), kQueueCapacity);

  std::atomic<bool> flooding{true};
  // SendLogBatch never blocks and drops what does not fit, so this loop can run flat out and
  // refill each slot the sender frees.
  std::jthread flood([&] {
    for (int i = static_cast<int>(kQueueCapacity); flooding.load(); ++i) client->SendLogBatch(batch(i));
  });
  Running run(*client);
  auto heartbeats = [](const std::vector<AgentToServer>& got) {
    std::vector<size_t> at;
    for (size_t i = 0; i < got.size(); ++i) {
      if (Arm(got[i]) == AgentToServer::kHeartbeat) at.push_back(i);
    }
    return at;
  };
  // Three exchanges are the one before the session plus the refreshes after two heartbeats.
  ASSERT_TRUE(gw_.WaitFor([&] {
    const auto& s = gw_.sessions_locked();
    return !s.empty() && heartbeats(s[0].received).size() >= 3 && gw_.exchanges_locked().size() >= 3;
  }));
  flooding = false;
  flood.join();
  (void)run.Stop();

  auto sessions = gw_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);  // one session throughout
  const auto& got = sessions[0].received;
  // Index 0 is the hello. Were the 64 queued batches sent first, they would take indices 1 to 64
  // and the first heartbeat could come no earlier than 65; an index of at most 64 means it
  // overtook at least one.
  const std::vector<size_t> beats = heartbeats(got);
  ASSERT_GE(beats.size(), 3u);
  // The first heartbeat went out while the messages queued before the
  // session were still waiting, and log batches came between the beats.
  EXPECT_LE(beats[0], kQueueCapacity) << beats[0];
  for (size_t k = 0; k + 1 < beats.size(); ++k) {
    // At least one message must lie between two heartbeats, so due heartbeats do not starve the
    // queue in turn.
    EXPECT_GT(beats[k + 1], beats[k] + 1);
    for (size_t i = beats[k] + 1; i < beats[k + 1]; ++i) EXPECT_EQ(Arm(got[i]), AgentToServer::kLogs) << i;
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq(), i + 1) << i;
  // Each short-lived token was refreshed under the open session's call.
  auto ex = gw_.Exchanges();
  ASSERT_GE(ex.size(), 3u);
  EXPECT_EQ(ex[0].authorization, "");
  EXPECT_EQ(ex[1].authorization, "Bearer jwt-1");
  EXPECT_EQ(ex[2].authorization, "Bearer jwt-1");  // the stream keeps the token it opened with
}

TEST_F(GwClient, ExchangeResultsAndFailures) {
  // Seconds since the Unix epoch. The local clock below is set 90 s behind the server time of the
  // first answer, which gives an offset of server minus local, +90 s.
  const int64_t t = 1'900'000'000;
  gw_.on_exchange = [&](int n, agentgw::v1::ExchangeTokenResponse* resp) {
    if (n == 3) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
    resp->set_access_jwt("jwt-" + std::to_string(n));
    if (n == 1) {
      resp->mutable_expires_at()->set_seconds(t);
      resp->mutable_server_time()->set_seconds(t - 3600);
    }
    return grpc::Status::OK;
  };
  Config cfg = BaseConfig(gw_.Addr());
  const auto local = std::chrono::system_clock::time_point(std::chrono::seconds(t - 3600 - 90));
  cfg.hooks.now = [&] { return local; };
  auto client = Make(std::move(cfg));

  auto first = client->ExchangeToken(Context());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->jwt, "jwt-1");
  EXPECT_EQ(first->server_time_offset, 90s);
  // The expiry is kept as the server sent it, not shifted by the offset.
  EXPECT_EQ(first->expires_at, std::chrono::system_clock::time_point(std::chrono::seconds(t)));

  auto second = client->ExchangeToken(Context());  // no server_time, no expires_at
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->server_time_offset, 0s);
  // A missing expiry becomes the epoch, which counts as expired, so such a token is replaced
  // before it is relied on.
  EXPECT_EQ(second->expires_at, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(second->Expired(local, kTokenMargin));

  auto third = client->ExchangeToken(Context());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(),
            "gwclient: exchange token: rpc error: code = PermissionDenied desc = no");
  // A failed exchange leaves the token cached by the previous one in place.
  EXPECT_EQ(client->CachedToken().jwt, "jwt-2");
}

TEST_F(GwClient, OutgoingTextIsValidUtf8ForAStrictGateway) {
  Config cfg = BaseConfig(gw_.Addr());
  auto client = Make(std::move(cfg));
  agentgw::v1::LogBatch batch;
  batch.set_server_id("srv");
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes a replacement character of its own.
  // Protobuf refuses to parse a proto3 string field with invalid UTF-8, which would cost the whole
  // message.
  batch.add_lines()->set_line("broken \xff\xfe line");
  client->SendLogBatch(batch);
  agentgw::v1::CommandResult res;
  res.set_command_id("c");
  res.set_detail("cut \xe2\x82");
  client->SendResult(res);
  Running run(*client);
  // Three messages: the hello, then the batch and the result in the order they were queued.
  ASSERT_TRUE(gw_.WaitFor([&] {
    const auto& s = gw_.sessions_locked();
    return !s.empty() && s[0].received.size() >= 3;
  }));
  (void)run.Stop();
  auto s = gw_.Sessions();
  ASSERT_EQ(s.size(), 1u);  // the gateway never reset the stream
  EXPECT_EQ(s[0].received[1].logs().lines(0).line(), "broken \xEF\xBF\xBD\xEF\xBF\xBD line");
  EXPECT_EQ(s[0].received[2].result().detail(), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(GwClient, LogBatchToAFullQueueIsDroppedAndLogged) {
  LogLines logs;
  Config cfg = BaseConfig(gw_.Addr());
  cfg.logger = logs.Make();
  auto client = Make(std::move(cfg));
  // Run is never started, so nothing leaves the queue. Of 70 reports 64 fit, and each of the last
  // six pushes out an older message; the size stays at 64.
  for (int i = 0; i < 70; ++i) {
    agentgw::v1::ServerStateReport r;
    r.set_server_id("s" + std::to_string(i));
    client->ReportServerState(r);
  }
  EXPECT_EQ(client->Queued(), 64u);
  agentgw::v1::LogBatch b;
  b.set_server_id("srv");
  b.add_lines();
  b.add_lines();
  // A log batch gives way where a report would evict: the queue is unchanged and the log names the
  // server and the number of lines lost.
  client->SendLogBatch(b);
  EXPECT_EQ(client->Queued(), 64u);
  EXPECT_EQ(
      logs.Count("msg=\"log batch dropped (outbound buffer full)\" component=gwclient server_id=srv lines=2"),
      1);
}

// TLS with a certificate authority made here: the session's server name
// comes from the dialled address.
class GwClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.Path().string();
    // Makes a CA, a server certificate signed by it for the DNS name localhost alone, and an
    // unrelated self-signed certificate. Because of set -e the first failing command fails the
    // script and the check below. The directory goes between single quotes, so its path must not
    // contain one.
    const std::string script =
        "set -e; cd '" + d +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
        "2>/dev/null\n"
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null\n"
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf\n"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other "
        "2>/dev/null\n";
    auto r = testing::Run({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back(
        {testing::FileText(dir_ / "srv.key"), testing::FileText(dir_ / "srv.pem")});
    gw_.Start(grpc::SslServerCredentials(opts));
  }

  // Makes one exchange over TLS. The host part of the address is also the name the certificate is
  // checked against, so the caller picks both the name and the trusted roots.
  Result<tokens::AccessToken> ExchangeVia(const std::string& host, const std::string& roots) {
    Config cfg = BaseConfig(host + ":" + std::to_string(gw_.port()));
    cfg.insecure = false;
    cfg.dial_credentials = internal::TlsCredentials(roots);
    auto c = Client::New(std::move(cfg));
    if (!c.ok()) return c.error();
    // Longer than kExchangeTimeout, and a bound on the test if the exchange hangs.
    auto [ctx, cancel] = Context().WithTimeout(20s);
    return (*c)->ExchangeToken(ctx);
  }

  testing::TempDir dir_;
  FakeGateway gw_;
};

TEST_F(GwClientTls, TrustedCaAndMatchingNameConnect) {
  auto r = ExchangeVia("localhost", testing::FileText(dir_ / "ca.pem"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->jwt, "jwt-1");
}

TEST_F(GwClientTls, UntrustedCaOrOtherNameFail) {
  // other.pem is well formed but did not sign the server's certificate. The handshake fails before
  // any call is made, and gRPC reports that as Unavailable.
  auto untrusted = ExchangeVia("localhost", testing::FileText(dir_ / "other.pem"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("gwclient: exchange token: rpc error: code = Unavailable", 0),
            0u)
      << untrusted.error().message();
  // The right CA and the same server, but the certificate lists only DNS:localhost and has no
  // entry for the IP address.
  auto wrong_name = ExchangeVia("127.0.0.1", testing::FileText(dir_ / "ca.pem"));
  EXPECT_FALSE(wrong_name.ok());
  // No request arrived in either case, so the refresh token was not handed to a server that failed
  // the check.
  EXPECT_TRUE(gw_.Exchanges().empty());
}

}  // namespace
}  // namespace hv::gateway
