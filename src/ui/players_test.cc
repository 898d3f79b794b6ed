#include "ui/players.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "slp/internal/wire.h"
#include "support/node_peer.h"

namespace hv::ui {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Test doubles: a sink that records, a clock that moves only when the poller
// waits.

class RecordingSink : public PlayerPollSink {
 public:
  void ApplyPlayerStatus(std::string_view server_id, const slp::Status& status) override {
    std::lock_guard lock(mu_);
    status_ids_.emplace_back(server_id);
    statuses_.push_back(status);
    cv_.notify_all();
  }
  void ReportState(const PlayerReport& report) override {
    std::lock_guard lock(mu_);
    reports_.push_back(report);
    cv_.notify_all();
  }

  std::vector<slp::Status> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> StatusIds() {
    std::lock_guard lock(mu_);
    return status_ids_;
  }
  std::vector<PlayerReport> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits until `n` statuses arrived (at most a minute, against a hang).
  bool WaitStatuses(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return statuses_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> status_ids_;
  std::vector<slp::Status> statuses_;
  std::vector<PlayerReport> reports_;
};

// Fake time for one poller: every wait moves the clock by the time asked for
// and returns at once, until `polls` waits have passed; after that the wait
// blocks until the poller's context ends (as a real one would).
struct FakeTime {
  std::atomic<int64_t> now_ns{0};
  std::atomic<int> waits{0};
  int max_waits = 1 << 30;
  std::vector<Clock::duration> asked;  // the poller's thread only
  std::atomic<bool> cancel_after_last{true};

  Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(now_ns.load())); }
  int64_t Seconds() const { return now_ns.load() / 1'000'000'000; }

  void Install(PlayerPollOptions& o) {
    o.now = [this] { return Now(); };
    o.uniform = [] { return 0.5; };  // exactly the interval
    o.wait = [this](const Context& ctx, Clock::duration d) -> Error {
      if (ctx.done()) return ctx.err();
      if (waits.load() >= max_waits) return ctx.SleepFor(24h);
      asked.push_back(d);
      now_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      ++waits;
      return Error();
    };
  }
};

slp::Status WithPlayers(std::vector<std::string> names) {
  slp::Status st;
  st.online = static_cast<int64_t>(names.size());
  st.max = 20;
  st.players = std::move(names);
  return st;
}

// A scripted ping: the status for each poll comes from `script` by poll
// number (the last entry repeats); an entry without a value is a failure.
struct ScriptedPing {
  explicit ScriptedPing(std::vector<std::optional<slp::Status>> s) : script(std::move(s)) {}

  std::vector<std::optional<slp::Status>> script;
  int calls = 0;
  std::vector<std::optional<Clock::duration>> remaining;  // the ping context's time left at each call

  PingFunc Func() {
    return [this](const Context& ctx, std::string_view) -> Result<slp::Status> {
      remaining.push_back(ctx.Remaining());
      const auto& entry = script[std::min<size_t>(static_cast<size_t>(calls), script.size() - 1)];
      ++calls;
      if (!entry) return Error("slp: dial 127.0.0.1:25565: connection refused");
      return *entry;
    };
  }
};

// Runs RunPlayerPoll on this thread for `polls` polls (one more than waits).
void RunPolls(ScriptedPing& ping, FakeTime& time, RecordingSink& sink, int polls,
              PlayerPollOptions o = PlayerPollOptions{}) {
  o.ping = ping.Func();
  time.max_waits = polls - 1;
  auto [ctx, cancel] = Context().WithCancel();
  time.Install(o);
  // The last wait ends the run instead of blocking.
  auto fake_wait = o.wait;
  o.wait = [&, fake_wait, cancel = cancel](const Context& c, Clock::duration d) -> Error {
    if (time.waits.load() >= time.max_waits) {
      cancel();
      return c.err();
    }
    return fake_wait(c, d);
  };
  RunPlayerPoll(ctx, "127.0.0.1:25565", "srv-1", sink, std::move(o));
  cancel();
}

// ---------------------------------------------------------------------------
// Jitter

TEST(Jittered, EightyToOneHundredTwentyPercent) {
  EXPECT_EQ(Jittered(15s, 0.0), 12s);
  EXPECT_EQ(Jittered(15s, 0.5), 15s);
  EXPECT_LT(Jittered(15s, 0.999999), 18s);
  EXPECT_GT(Jittered(15s, 0.999999), 17900ms);
  for (int i = 0; i < 1000; ++i) {
    const auto d = Jittered(15s);
    ASSERT_GE(d, 12s);
    ASSERT_LT(d, 18s);
  }
}

// ---------------------------------------------------------------------------
// The reporting rules, on fake time

TEST(PlayerPoll, IdleServerReportedOnceThenEveryFiveMinutes) {
  ScriptedPing ping({WithPlayers({})});
  FakeTime time;
  RecordingSink sink;
  // 0 s to 900 s every 15 s: 61 polls.
  RunPolls(ping, time, sink, 61);
  EXPECT_EQ(ping.calls, 61);
  EXPECT_EQ(sink.Statuses().size(), 61u);
  const auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 4u);  // at 0, 300, 600 and 900 s
  for (const PlayerReport& r : reports) {
    EXPECT_EQ(r, (PlayerReport{"srv-1", "online", "", 0, "slp", false}));
  }
}

TEST(PlayerPoll, FirstPlayerOnceAfterSustain) {
  // Polls at 0, 15, 30 ...: two players from the third poll (30 s) on.
  ScriptedPing ping({WithPlayers({}), WithPlayers({}), WithPlayers({"a", "b"})});
  FakeTime time;
  std::vector<std::string> log_lines;
  PlayerPollOptions o;
  o.logger = log::Logger([&](std::string_view line) { log_lines.emplace_back(line); });
  std::vector<int64_t> report_times;
  struct TimedSink : RecordingSink {
    FakeTime* time;
    std::vector<int64_t>* at;
    void ReportState(const PlayerReport& r) override {
      at->push_back(time->Seconds());
      RecordingSink::ReportState(r);
    }
  } timed;
  timed.time = &time;
  timed.at = &report_times;
  // Up to 1200 s: 81 polls.
  RunPolls(ping, time, timed, 81, o);
  const auto reports = timed.Reports();
  // 0 s: 0 players. 30 s: 2 (changed). 330 s: sustained 300 s, first player.
  // 630 s and 930 s: re-reports. Never the flag again.
  ASSERT_THAT(report_times, ElementsAre(0, 30, 330, 630, 930));
  EXPECT_EQ(reports[0].player_count, 0);
  EXPECT_FALSE(reports[0].first_player);
  EXPECT_EQ(reports[1], (PlayerReport{"srv-1", "online", "", 2, "slp", false}));
  EXPECT_EQ(reports[2], (PlayerReport{"srv-1", "online", "", 2, "slp", true}));
  EXPECT_FALSE(reports[3].first_player);
  EXPECT_FALSE(reports[4].first_player);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_THAT(log_lines[0],
              HasSubstr("level=INFO msg=\"event: first_player_connected\" server=srv-1 players=2 "
                        "source=slp confidence=query_only sustained=5m0s"));
}

TEST(PlayerPoll, DropToZeroRestartsTheSustain) {
  // Players from 15 s, gone at 285 s (before five minutes), back at 300 s.
  std::vector<std::optional<slp::Status>> script;
  for (int i = 0; i <= 60; ++i) {
    const int t = i * 15;
    if (t >= 15 && t < 285) {
      script.push_back(WithPlayers({"a"}));
    } else if (t == 285) {
      script.push_back(WithPlayers({}));
    } else if (t >= 300) {
      script.push_back(WithPlayers({"a"}));
    } else {
      script.push_back(WithPlayers({}));
    }
  }
  ScriptedPing ping(script);
  FakeTime time;
  struct TimedSink : RecordingSink {
    FakeTime* time;
    std::vector<std::pair<int64_t, PlayerReport>> at;
    void ReportState(const PlayerReport& r) override {
      at.emplace_back(time->Seconds(), r);
      RecordingSink::ReportState(r);
    }
  } sink;
  sink.time = &time;
  RunPolls(ping, time, sink, 61);  // to 900 s
  std::vector<std::pair<int64_t, bool>> seen;
  for (auto& [t, r] : sink.at) seen.emplace_back(t, r.first_player);
  // 0 (0), 15 (1), 285 (0), 300 (1), 600: the first player, five minutes
  // after 300 s, not after 15 s; 900: the unchanged count re-reported.
  using P = std::pair<int64_t, bool>;
  EXPECT_THAT(seen, ElementsAre(P{0, false}, P{15, false}, P{285, false}, P{300, false}, P{600, true},
                                P{900, false}));
}

TEST(PlayerPoll, SameCountOtherNamesGoesToTheServiceNotTheGateway) {
  ScriptedPing ping({WithPlayers({"a"}), WithPlayers({"b"}), WithPlayers({"b"})});
  FakeTime time;
  RecordingSink sink;
  RunPolls(ping, time, sink, 3);
  const auto statuses = sink.Statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_THAT(statuses[1].players, ElementsAre("b"));
  EXPECT_THAT(sink.StatusIds(), ElementsAre("srv-1", "srv-1", "srv-1"));
  EXPECT_EQ(sink.Reports().size(), 1u);
  // What the service decides from each status.
  EXPECT_TRUE(PlayerStatusChanged(-1, {}, statuses[0]));
  EXPECT_TRUE(PlayerStatusChanged(1, {"a"}, statuses[1]));
  EXPECT_FALSE(PlayerStatusChanged(1, {"b"}, statuses[2]));
  EXPECT_TRUE(PlayerStatusChanged(1, {"b", "c"}, statuses[2]));
  EXPECT_TRUE(PlayerStatusChanged(2, {"b"}, statuses[2]));
}

TEST(PlayerPoll, FailedPingsAreSilentAndChangeNothing) {
  // 0 s: 1 player; 15 s to 300 s: failures; 315 s: 1 player again.
  std::vector<std::optional<slp::Status>> script = {WithPlayers({"a"})};
  for (int i = 1; i <= 20; ++i) script.push_back(std::nullopt);
  script.push_back(WithPlayers({"a"}));
  ScriptedPing ping(script);
  FakeTime time;
  RecordingSink sink;
  RunPolls(ping, time, sink, 22);
  EXPECT_EQ(ping.calls, 22);
  EXPECT_EQ(sink.Statuses().size(), 2u);
  const auto reports = sink.Reports();
  // The first-online time (0 s) survived the failures: at 315 s the player
  // has been there five minutes, and the count is due again.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].first_player);
  EXPECT_TRUE(reports[1].first_player);
}

TEST(PlayerPoll, DefaultsForMissingZeroOrNegativeSettings) {
  ScriptedPing ping({WithPlayers({})});
  FakeTime time;
  RecordingSink sink;
  PlayerPollOptions o;
  o.interval = -5s;
  o.re_report = 0s;
  o.sustain = -1s;
  o.ping_timeout = -1s;
  // Ping contexts run on the real clock; a fresh one has at most 5 s left.
  RunPolls(ping, time, sink, 3, o);
  ASSERT_EQ(time.asked.size(), 2u);
  EXPECT_EQ(time.asked[0], 15s);
  ASSERT_EQ(ping.remaining.size(), 3u);
  for (const auto& r : ping.remaining) {
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(*r, 5s);
    EXPECT_GT(*r, 4s);
  }
  // Re-report stayed 300 s: 30 s of zeros is one report.
  EXPECT_EQ(sink.Reports().size(), 1u);
}

TEST(PlayerPoll, UsesTheJitterSource) {
  ScriptedPing ping({WithPlayers({})});
  FakeTime time;
  RecordingSink sink;
  PlayerPollOptions o;
  o.ping = ping.Func();
  time.Install(o);
  std::vector<double> us = {0.0, 0.25, 0.75};
  size_t next = 0;
  o.uniform = [&] { return us[next++ % us.size()]; };
  time.max_waits = 3;
  auto [ctx, cancel] = Context().WithCancel();
  auto inner = o.wait;
  o.wait = [&, inner, cancel = cancel](const Context& c, Clock::duration d) -> Error {
    if (time.waits.load() == 3) {
      cancel();
      return c.err();
    }
    return inner(c, d);
  };
  RunPlayerPoll(ctx, "127.0.0.1:1", "srv-1", sink, o);
  EXPECT_THAT(time.asked,
              ElementsAre(Clock::duration(12s), Clock::duration(13500ms), Clock::duration(16500ms)));
}

TEST(PlayerPoll, PollEndingAfterTheStopIsDiscarded) {
  // The server stops while the ping runs; the ping still answers.
  auto [ctx, cancel] = Context().WithCancel();
  RecordingSink sink;
  PlayerPollOptions o;
  int calls = 0;
  o.ping = [&, cancel = cancel](const Context&, std::string_view) -> Result<slp::Status> {
    ++calls;
    cancel();
    return WithPlayers({"a", "b"});
  };
  RunPlayerPoll(ctx, "127.0.0.1:25565", "srv-1", sink, o);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink.Statuses().empty());
  EXPECT_TRUE(sink.Reports().empty());
}

TEST(PlayerPoll, EndedContextDoesNotPoll) {
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  RecordingSink sink;
  PlayerPollOptions o;
  int calls = 0;
  o.ping = [&](const Context&, std::string_view) -> Result<slp::Status> {
    ++calls;
    return WithPlayers({});
  };
  RunPlayerPoll(ctx, "127.0.0.1:25565", "srv-1", sink, o);
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------
// The address from the recipe

TEST(PlayerPollAddress, FromTheRecipe) {
  auto vanilla = catalog::LoadEmbeddedRecipe("minecraft-java");
  ASSERT_TRUE(vanilla.ok()) << vanilla.error().message();
  EXPECT_EQ(PlayerPollAddress(*vanilla), "127.0.0.1:25565");

  recipespec::Recipe r;
  r.query.protocol = "minecraft_slp";
  r.ports = {recipespec::Port{.name = "rcon", .default_port = 25575},
             recipespec::Port{.name = "game", .default_port = 25570}};
  EXPECT_EQ(PlayerPollAddress(r), "127.0.0.1:25570");  // "game" when the query names none
  r.query.port = "rcon";
  EXPECT_EQ(PlayerPollAddress(r), "127.0.0.1:25575");
  r.query.port = "query";
  EXPECT_EQ(PlayerPollAddress(r), "127.0.0.1:25575");  // no such port: the first one
  r.ports[0].default_port = 0;
  EXPECT_EQ(PlayerPollAddress(r), std::nullopt);
  r.ports.clear();
  EXPECT_EQ(PlayerPollAddress(r), std::nullopt);
  r.ports = {recipespec::Port{.name = "game", .default_port = 25565}};
  r.query.port = "";
  r.query.protocol = "Minecraft_SLP";
  EXPECT_EQ(PlayerPollAddress(r), std::nullopt);
  r.query.protocol = "";
  EXPECT_EQ(PlayerPollAddress(r), std::nullopt);
}

// ---------------------------------------------------------------------------
// The poller on its own thread, against real peers

// An in-process status peer on 127.0.0.1 for fine control: it answers every
// connection with the current document, or, when silent, accepts and never
// answers. Each connection is a thread of its own.
class FakeSlpServer {
 public:
  FakeSlpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeSlpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetSilent(bool silent) { silent_ = silent; }
  // Waits until `n` connections have sent their request.
  bool WaitRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return requests_ >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      handlers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    char buf[512];
    if (::read(c, buf, sizeof buf) <= 0) return;
    {
      std::lock_guard lock(mu_);
      ++requests_;
      cv_.notify_all();
    }
    if (silent_) {
      while (::read(c, buf, sizeof buf) > 0) {
      }
      return;
    }
    const std::string doc = R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":10,"online":1,)"
                            R"("sample":[{"name":"Steve","id":"00000000-0000-4000-8000-000000000000"}]},)"
                            R"("description":"hi"})";
    const std::string body =
        slp::internal::EncodeVarInt(0) + slp::internal::EncodeVarInt(static_cast<int32_t>(doc.size())) + doc;
    const std::string frame = slp::internal::EncodeVarInt(static_cast<int32_t>(body.size())) + body;
    (void)!::write(c, frame.data(), frame.size());
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> silent_{false};
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
};

TEST(PlayerPoller, StartStopAndOnlyOneAtATime) {
  FakeSlpServer server;
  RecordingSink sink;
  FakeTime time;
  PlayerPollOptions o;
  time.max_waits = 2;  // three polls, then the wait blocks until Stop
  time.Install(o);
  std::vector<std::string> log_lines;
  std::mutex log_mu;
  o.logger = log::Logger([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log_lines.emplace_back(line);
  });
  PlayerPoller poller(sink, o);
  EXPECT_FALSE(poller.Running());
  ASSERT_TRUE(poller.Start(server.Address(), "srv-9"));
  EXPECT_TRUE(poller.Running());
  EXPECT_FALSE(poller.Start(server.Address(), "srv-other"));
  ASSERT_TRUE(sink.WaitStatuses(3));
  poller.Stop();  // cuts the blocking wait short
  EXPECT_FALSE(poller.Running());
  const auto statuses = sink.Statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].online, 1);
  EXPECT_THAT(statuses[0].players, ElementsAre("Steve"));
  EXPECT_THAT(sink.StatusIds(), ElementsAre("srv-9", "srv-9", "srv-9"));
  ASSERT_EQ(sink.Reports().size(), 1u);
  EXPECT_EQ(sink.Reports()[0], (PlayerReport{"srv-9", "online", "", 1, "slp", false}));
  {
    std::lock_guard lock(log_mu);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_THAT(log_lines[0],
                HasSubstr("level=INFO msg=\"player poll starting\" server=srv-9 addr=" + server.Address()));
  }
  // Stopped, it can start again (a new online period).
  ASSERT_TRUE(poller.Start(server.Address(), "srv-9"));
  poller.Stop();
  poller.Stop();
}

TEST(PlayerPoller, StopCutsAPingInProgressAndHearsNothing) {
  FakeSlpServer server;
  server.SetSilent(true);
  RecordingSink sink;
  PlayerPollOptions o;
  o.ping_timeout = 1h;  // only the stop can end this ping
  PlayerPoller poller(sink, o);
  ASSERT_TRUE(poller.Start(server.Address(), "srv-1"));
  ASSERT_TRUE(server.WaitRequests(1));
  poller.Stop();
  EXPECT_TRUE(sink.Statuses().empty());
  EXPECT_TRUE(sink.Reports().empty());
}

TEST(PlayerPoller, AnswerArrivingDuringStopIsDiscarded) {
  // A ping that answers only once the stop has begun, as a server that
  // replies just as it is being stopped.
  std::mutex mu;
  std::condition_variable cv;
  bool in_ping = false;
  RecordingSink sink;
  PlayerPollOptions o;
  o.ping_timeout = 1h;
  o.ping = [&](const Context& ctx, std::string_view) -> Result<slp::Status> {
    {
      std::lock_guard lock(mu);
      in_ping = true;
      cv.notify_all();
    }
    EXPECT_TRUE(ctx.SleepFor(24h).Is(kErrCanceled));
    return WithPlayers({"a"});
  };
  PlayerPoller poller(sink, o);
  ASSERT_TRUE(poller.Start("127.0.0.1:25565", "srv-1"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_ping; });
  }
  poller.Stop();
  EXPECT_TRUE(sink.Statuses().empty());
  EXPECT_TRUE(sink.Reports().empty());
}

TEST(PlayerPoller, NothingListeningIsSilent) {
  // A port with nothing behind it: dial errors, no status, no report.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  RecordingSink sink;
  FakeTime time;
  std::atomic<int> pings{0};
  PlayerPollOptions o;
  time.max_waits = 4;
  time.Install(o);
  o.ping = [&](const Context& ctx, std::string_view address) {
    auto st = slp::Ping(ctx, address);
    ++pings;
    return st;
  };
  PlayerPoller poller(sink, o);
  ASSERT_TRUE(poller.Start(addr, "srv-1"));
  while (pings.load() < 5) std::this_thread::yield();
  poller.Stop();
  EXPECT_TRUE(sink.Statuses().empty());
  EXPECT_TRUE(sink.Reports().empty());
}

// The minecraft-protocol package for Node, run as a status-only server
// (tests/node/slp_server.js): an implementation of the protocol that owes
// nothing to ours.
using NodeServer = testing::NodeSlpServer;

TEST(PlayerPoller, AgainstMinecraftProtocolOverSixMinutes) {
  const char* src = std::getenv("HV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "HV_SOURCE_DIR is not set";
  if (!std::filesystem::exists(std::filesystem::path(src) / "tests/node/node_modules/minecraft-protocol")) {
    GTEST_SKIP() << "tests/node/node_modules is absent (run: npm ci --prefix tests/node)";
  }
  NodeServer node(R"({"version":"1.21.4","max":10,"online":2,"sample":["a","b"],"description":"hi"})");
  ASSERT_GT(node.Port(), 0) << "the node server did not start";

  struct TimedSink : RecordingSink {
    FakeTime* time;
    std::mutex mu;
    std::vector<int64_t> at;
    void ReportState(const PlayerReport& r) override {
      {
        std::lock_guard lock(mu);
        at.push_back(time->Seconds());
      }
      RecordingSink::ReportState(r);
    }
  } sink;
  FakeTime time;
  sink.time = &time;
  PlayerPollOptions o;
  time.max_waits = 24;  // polls at 0, 15, ..., 360 s: 25 real pings
  time.Install(o);
  PlayerPoller poller(sink, o);
  ASSERT_TRUE(poller.Start(node.Address(), "srv-1"));
  ASSERT_TRUE(sink.WaitStatuses(25));
  poller.Stop();

  const auto statuses = sink.Statuses();
  ASSERT_EQ(statuses.size(), 25u);
  for (const auto& st : statuses) {
    EXPECT_EQ(st.online, 2);
    EXPECT_EQ(st.max, 10);
    EXPECT_THAT(st.players, ElementsAre("a", "b"));
  }
  const auto reports = sink.Reports();
  std::lock_guard lock(sink.mu);
  // The count at once; the first player once five minutes have passed.
  EXPECT_THAT(sink.at, ElementsAre(0, 300));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (PlayerReport{"srv-1", "online", "", 2, "slp", false}));
  EXPECT_EQ(reports[1], (PlayerReport{"srv-1", "online", "", 2, "slp", true}));
}

}  // namespace
}  // namespace hv::ui
