#include "relay/manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <thread>

#include "agentgw/v1/agent.pb.h"
#include "platform/process.h"
#include "support/loopback.h"
#include "support/relay_testkit.h"

namespace hv::relay {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The default token holds a double quote, so a configuration that fails to escape it can't be
// parsed back to the same value.
Grant TestGrant(std::string slug = "brave-otter-1234", std::string token = "tok\"en") {
  return Grant{.server_addr = "127.0.0.1",
               .server_port = 7000,
               .slug = std::move(slug),
               .token = std::move(token),
               .protocol = "",
               .ports = {{.name = "game", .proto = "tcp", .remote_port = 31000, .local_port = 25565},
                         {.name = "query", .proto = "udp", .remote_port = 31001, .local_port = 25566}}};
}

bool ProcessGone(int64_t pid) {
  // Gone, or a zombie nobody reaps (an orphan in a container without init).
  std::string stat = testing::FileText("/proc/" + std::to_string(pid) + "/stat");
  // No text means there is no such /proc entry any more.
  if (stat.empty()) return true;
  // The program name in parentheses may itself hold a ')', so the last one counts. In "12 (sh) Z
  // 1" it is at index 6 and the state letter at 8.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Pids in file order, so the latest start is last. A missing or empty file gives an empty list,
// which lets callers poll before the first start.
std::vector<int64_t> Starts(const fs::path& config_dir) {
  std::vector<int64_t> out;
  std::istringstream in(testing::FileText(config_dir / "fakefrpc.starts"));
  for (int64_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// The loop's timing, driven by the test: a clock that moves by `run` per
// reading, r fixed, and sleeps recorded and held until released.
class Timing {
 public:
  // The hooks capture this, so a Timing must outlive each Manager that uses them. r = 0.5 makes
  // the jitter factor exactly 1, so recorded sleeps equal the ladder's steps.
  LoopHooks Hooks() {
    return LoopHooks{.now =
                         [this] {
                           std::lock_guard lock(mu_);
                           // With run_ at its initial zero the clock stands still, and no run ever
                           // counts as stable.
                           t_ += run_;
                           return t_;
                         },
                     .random = [] { return 0.5; },
                     .sleep =
                         [this](std::stop_token stop, nanoseconds d) {
                           std::unique_lock lock(mu_);
                           // Recorded before waiting, so WaitSleeps can see a sleep that is still
                           // being held.
                           sleeps_.push_back(d);
                           cv_.notify_all();
                           // Held until released or stopped.
                           cv_.wait(lock, stop, [&] { return released_ >= sleeps_.size(); });
                           return !stop.stop_requested();
                         }};
  }
  // The loop measures the difference between its two readings, which is one step: 60 s here sets a
  // step of 30 s, and the measured run is exactly kStableRun.
  void SetRunLength(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    run_ = d / 2;  // two readings per run
  }
  bool WaitSleeps(size_t n) {
    std::unique_lock lock(mu_);
    // The limit turns a loop that never reaches its nth sleep into a failed test instead of a
    // hang.
    return cv_.wait_for(lock, seconds(60), [&] { return sleeps_.size() >= n; });
  }
  // n is a running total, not an increment: after Release(2) the first two sleeps pass and the
  // third is held.
  void Release(size_t n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  std::vector<nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point t_{};
  std::chrono::steady_clock::duration run_{};
  std::vector<nanoseconds> sleeps_;
  size_t released_ = 0;
};

// The members are destroyed after the test body's locals, so the publisher, the log and the timing
// outlive a Manager declared in a test.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() { pub_.Serve(testkit::FakeArchive()); }

  // Each call hands out hooks onto the same timing_ and a logger onto the same log_, so managers
  // in one test share both.
  ManagerOptions Options() {
    return ManagerOptions{.binary_path = {},
                          .tools_dir = data_ / "tools",
                          .config_dir = data_ / "relay",
                          .logger = log_.Logger(),
                          .release = testkit::TestRelease(pub_.Base()),
                          .transport = nullptr,
                          .hooks = timing_.Hooks()};
  }
  fs::path ConfigDir() const { return data_ / "relay"; }
  // Tests call this before Apply, so that the first run already finds its mode.
  void SetMode(const std::string& mode) { testing::PutFile(ConfigDir() / "fakefrpc.mode", mode); }

  testkit::Publisher pub_;
  testing::TempDir data_;
  testkit::LogLines log_;
  Timing timing_;
};

TEST_F(ManagerTest, ApplyRunsTheClientWithTheGrantsConfiguration) {
  ::setenv("SENTRY_DSN", "https://key@sentry.example/1", 1);
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  // One proxy line for each of the grant's two ports; both must be there before the client's files
  // are read.
  ASSERT_TRUE(testkit::Eventually([&] {
    return !log_.Matching({"fakefrpc: proxy"}).empty() && log_.Matching({"fakefrpc: proxy"}).size() == 2;
  }));
  // The archive was fetched once.
  EXPECT_EQ(pub_.requests(), 1);
  EXPECT_NE(m.ClientPid(), 0);

  // What the client parsed is the grant.
  auto parsed = nlohmann::json::parse(testing::FileText(ConfigDir() / "fakefrpc.parsed.json"));
  // The quote survived both the rendering and the client's parsing.
  EXPECT_EQ(parsed["metadatas"]["tunnel_token"], "tok\"en");
  EXPECT_EQ(parsed["proxies"][0]["name"], "brave-otter-1234-game");
  EXPECT_EQ(parsed["proxies"][1]["type"], "udp");
  EXPECT_EQ(parsed["proxies"][1]["localPort"], 25566);
  // Nothing of the agent's environment reaches it.
  auto env = nlohmann::json::parse(testing::FileText(ConfigDir() / "fakefrpc.env.json"));
  EXPECT_FALSE(env.contains("SENTRY_DSN"));
  EXPECT_FALSE(env.contains("HOME"));
  EXPECT_TRUE(env.contains("PATH"));

  // The token's file: owner only, in an owner-only directory.
  struct stat st {};
  ASSERT_EQ(::stat(m.ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ConfigDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::FileText(m.ConfigPath()), *GenerateConfig(TestGrant()));

  auto started = log_.Matching({"msg=\"frpc sidecar (re)started\""});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("level=INFO"), std::string::npos);
  EXPECT_NE(started[0].find("slug=brave-otter-1234 pop=127.0.0.1:7000 proxies=2"), std::string::npos);
  // Output lines: CR dropped, empty lines not logged, tagged with the client.
  auto login = log_.Matching({"component=frpc slug=brave-otter-1234", "fakefrpc: login to 127.0.0.1:7000\""});
  EXPECT_EQ(login.size(), 1u);
  for (const auto& l : log_.Lines()) {
    // The whole log is searched, not only the client's lines. A carriage return would show in a
    // record as a backslash and an r.
    EXPECT_EQ(l.find("msg=\"\""), std::string::npos) << l;
    EXPECT_EQ(l.find("\\r"), std::string::npos) << l;
  }
}

TEST_F(ManagerTest, EachApplyReplacesTheClient) {
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return Starts(ConfigDir()).size() == 1; }));
  const int64_t first = Starts(ConfigDir())[0];
  ASSERT_TRUE(m.Apply(Context(), TestGrant("calm-heron-0042")).ok());
  // The first was killed and reaped before the second started.
  EXPECT_TRUE(ProcessGone(first));
  ASSERT_TRUE(testkit::Eventually([&] { return Starts(ConfigDir()).size() == 2; }));
  EXPECT_EQ(m.ClientPid(), Starts(ConfigDir())[1]);
  EXPECT_EQ(log_.Matching({"msg=\"frpc sidecar (re)started\""}).size(), 2u);
  // The second Apply found the client already installed and downloaded nothing.
  EXPECT_EQ(pub_.requests(), 1);
}

TEST_F(ManagerTest, TwoGrantsAtOnceLeaveOneClientRunningItsOwnFile) {
  // Which thread gets the lock first varies, so several rounds give both orders a chance.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A directory of its own keeps the pids of earlier rounds out of the starts file.
    testing::TempDir data;
    ManagerOptions o = Options();
    o.tools_dir = data / "tools";
    o.config_dir = data / "relay";
    Manager m(o);
    std::thread a([&] { EXPECT_TRUE(m.Apply(Context(), TestGrant("brave-otter-1111")).ok()); });
    std::thread b([&] { EXPECT_TRUE(m.Apply(Context(), TestGrant("calm-heron-2222")).ok()); });
    a.join();
    b.join();
    // The last recorded start must be the live client; until then the survivor may not have come
    // up.
    ASSERT_TRUE(testkit::Eventually([&] {
      auto s = Starts(o.config_dir);
      return !s.empty() && s.back() == m.ClientPid();
    }));
    const int64_t pid = m.ClientPid();
    auto starts = Starts(o.config_dir);
    // The first client can be killed before it records its pid, so the list may hold one entry or
    // two. All but the last must be gone.
    for (size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_TRUE(ProcessGone(starts[i]));
    EXPECT_FALSE(ProcessGone(pid));
    // The survivor is the later Apply, and it runs that grant's file.
    auto started = log_.Matching({"msg=\"frpc sidecar (re)started\""});
    // At least two, not exactly two, because log_ also keeps the lines of earlier rounds.
    ASSERT_GE(started.size(), 2u);
    const std::string last = started.back();
    const std::string slug =
        last.find("brave-otter-1111") != std::string::npos ? "brave-otter-1111" : "calm-heron-2222";
    EXPECT_EQ(testing::FileText(m.ConfigPath()), *GenerateConfig(TestGrant(slug)));
    auto parsed = nlohmann::json::parse(testing::FileText(o.config_dir / "fakefrpc.parsed.json"));
    EXPECT_EQ(parsed["proxies"][0]["name"], slug + "-game");
    m.Close();
    EXPECT_TRUE(ProcessGone(pid));
  }
}

TEST_F(ManagerTest, CloseKillsTheClientRemovesTheTokenAndRefusesApply) {
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  // Without this wait the pid could still be 0, and the check after Close would prove nothing.
  ASSERT_TRUE(testkit::Eventually([&] { return m.ClientPid() != 0; }));
  const int64_t pid = m.ClientPid();
  m.Close();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(m.ClientPid(), 0);
  EXPECT_FALSE(fs::exists(m.ConfigPath()));
  EXPECT_EQ(m.Apply(Context(), TestGrant()).message(), "relay: manager is closed");
  // The refused Apply must not have written the token back to disk.
  EXPECT_FALSE(fs::exists(m.ConfigPath()));
}

TEST_F(ManagerTest, ApplyErrorsLeaveTheRunningClient) {
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return m.ClientPid() != 0; }));
  const int64_t pid = m.ClientPid();
  Grant bad = TestGrant();
  // Only lower-case names are accepted. The grant is refused while its configuration is rendered,
  // before the running client is touched.
  bad.ports[0].proto = "TCP";
  EXPECT_EQ(m.Apply(Context(), bad).message(), R"(relay: port "game": proto must be tcp or udp, got "TCP")");
  EXPECT_EQ(m.ClientPid(), pid);

  ManagerOptions blocked = Options();
  // A regular file stands where a parent directory is needed, so creating the config directory
  // must fail.
  testing::PutFile(data_ / "file", "x");
  blocked.config_dir = data_ / "file" / "relay";
  Manager m2(blocked);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the system.
  EXPECT_EQ(m2.Apply(Context(), TestGrant()).message().rfind("relay: create config dir: ", 0), 0u);
  EXPECT_EQ(m.ClientPid(), pid);

  // Neither binary_path nor tools_dir is set, so there is no way to find a client.
  ManagerOptions o;
  o.config_dir = ConfigDir();
  Manager none(o);
  EXPECT_EQ(none.Apply(Context(), TestGrant()).message(), "relay: Manager needs BinaryPath or ToolsDir");
}

TEST_F(ManagerTest, ExitsInARowClimbTheLadder) {
  SetMode("exit 3");
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  // Releasing one sleep at a time keeps test and loop in step. The seventh stays held, so the list
  // can't grow while it is compared, and the manager's destructor ends it through the stop token.
  for (size_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(timing_.WaitSleeps(i));
    timing_.Release(i);
  }
  ASSERT_TRUE(timing_.WaitSleeps(7));
  const std::vector<nanoseconds> want = {seconds(1),  seconds(2),  seconds(5), seconds(15),
                                         seconds(30), seconds(30), seconds(30)};
  EXPECT_EQ(timing_.Sleeps(), want);
  auto warns = log_.Matching({"level=WARN", "msg=\"frpc exited; restarting\""});
  ASSERT_GE(warns.size(), 7u);
  // attempt counts from 1 in the log: the first warning reports 1 with 1 s, the fifth reports 5
  // with 30 s.
  EXPECT_NE(warns[0].find("err=\"exit status 3\" attempt=1 backoff=1s"), std::string::npos) << warns[0];
  EXPECT_NE(warns[4].find("attempt=5 backoff=30s"), std::string::npos) << warns[4];
  EXPECT_GE(Starts(ConfigDir()).size(), 7u);
}

TEST_F(ManagerTest, AStableRunStartsTheLadderAgain) {
  SetMode("exit 0");
  // Each run now measures 30 s, the shortest that resets the ladder, so each exit waits for the
  // first step again.
  timing_.SetRunLength(seconds(60));
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(timing_.WaitSleeps(i));
    timing_.Release(i);
  }
  EXPECT_EQ(timing_.Sleeps(), (std::vector<nanoseconds>{seconds(1), seconds(1), seconds(1)}));
  // A clean exit carries no error and prints as <nil>, yet the client is restarted all the same.
  EXPECT_EQ(log_.Matching({"err=<nil> attempt=1 backoff=1s"}).size(), 3u);
}

TEST_F(ManagerTest, AKilledClientIsRestartedAfterTheLaddersDelay) {
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return Starts(ConfigDir()).size() == 1 && m.ClientPid() != 0; }));
  const int64_t first = m.ClientPid();
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // The loop is now held in its backoff, which makes the checks for no pid and no second start
  // below stable.
  ASSERT_TRUE(timing_.WaitSleeps(1));
  EXPECT_EQ(timing_.Sleeps()[0], seconds(1));
  EXPECT_EQ(log_.Matching({"err=\"signal: killed\" attempt=1 backoff=1s"}).size(), 1u);
  // Nothing runs during the backoff; the restart comes when it ends.
  EXPECT_EQ(m.ClientPid(), 0);
  EXPECT_EQ(Starts(ConfigDir()).size(), 1u);
  timing_.Release(1);
  ASSERT_TRUE(testkit::Eventually([&] { return Starts(ConfigDir()).size() == 2 && m.ClientPid() != 0; }));
  EXPECT_NE(m.ClientPid(), first);
}

TEST_F(ManagerTest, ATamperedClientIsRestoredBeforeItsRestart) {
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), TestGrant()).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return Starts(ConfigDir()).size() == 1 && m.ClientPid() != 0; }));
  const fs::path client = data_ / "tools" / Options().release.installed_name;
  fs::remove(client);  // the running program keeps its inode
  testing::PutFile(client, "#!/bin/sh\necho tampered; sleep 1000\n");
  ASSERT_EQ(::kill(static_cast<pid_t>(m.ClientPid()), SIGKILL), 0);
  ASSERT_TRUE(timing_.WaitSleeps(1));
  // The check runs at the start of the next run, after the backoff, so the replaced file is found
  // and restored only now.
  timing_.Release(1);
  ASSERT_TRUE(testkit::Eventually([&] { return Starts(ConfigDir()).size() == 2; }));
  // The replaced script would have echoed this word into the log had it ever run.
  EXPECT_TRUE(log_.Matching({"tampered"}).empty());
  EXPECT_EQ(testing::FileText(client), testing::FileText(HV_FAKEFRPC_SCRIPT));
}

// A grant as the gateway sends it reaches a local server through the
// stand-in client: local port from the default table, remote port from the
// grant.
TEST_F(ManagerTest, AGatewayGrantForwardsToTheLocalPort) {
  // The "game server": answers each connection with what it read, upper-cased.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero, so the system picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int game_port = ntohs(a.sin_port);
  std::thread game([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
    // The negation and cast only quiet the compiler's warning about an ignored result.
    if (n > 0) (void)!::write(c, buf, static_cast<size_t>(n));
    ::close(c);
  });

  const int public_port = testing::FreePort();
  agentgw::v1::TunnelGrant msg;
  msg.set_tunnel_id("tun-1");
  msg.set_pop_address("127.0.0.1:7000");
  msg.set_public_host("brave-otter-1234.play.example");
  msg.set_tunnel_token("tok");
  auto* p = msg.add_ports();
  p->set_name("game");
  p->set_public_port(public_port);
  // The grant message carries no local port. This table maps the port's name to the listener
  // above.
  LocalPortTable table{{"game", game_port}};
  auto grant = GrantFromProto(&msg, table);
  ASSERT_TRUE(grant.ok()) << grant.error().message();

  SetMode("forward");
  Manager m(Options());
  ASSERT_TRUE(m.Apply(Context(), *grant).ok());
  // The client must be listening on the public port before the connect below, or the connection
  // would be refused.
  ASSERT_TRUE(testkit::Eventually([&] { return !log_.Matching({"fakefrpc: forwarding"}).empty(); }));
  EXPECT_EQ(log_.Matching({"fakefrpc: proxy brave-otter-1234-game tcp 127.0.0.1:" +
                           std::to_string(game_port) + " -> " + std::to_string(public_port)})
                .size(),
            1u);

  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(public_port));
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::write(c, "hello", 5), 5);
  std::string got;
  char buf[64];
  // One read may return only part of the answer, so it reads until the other side closes the
  // connection.
  for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(c);
  EXPECT_EQ(got, "HELLO");
  game.join();
  ::close(listener);
}

// The agent is killed outright (SIGKILL: no destructor, no Close); the
// client goes with it.
TEST(KillOnAgentDeathTest, SigkillOfTheAgentKillsTheClient) {
  testing::TempDir dir;
  platform::LaunchOptions lo;
  // The agent has to be a separate program, as killing the test's own process would end the test.
  lo.exe = HV_RELAY_AGENT;
  lo.args = {HV_FAKEFRPC_SCRIPT, (dir / "relay").string()};
  // Guards out, which the output callback fills while the test polls it.
  std::mutex mu;
  std::string out;
  lo.output = [&](std::string_view lines) {
    std::lock_guard lock(mu);
    out.append(lines);
  };
  auto agent = platform::Child::Start(lo);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  int64_t client = 0;
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard lock(mu);
    auto at = out.find("client ");
    // The newline shows that the number is complete: "client 47" may be the start of "client
    // 4711". The 7 below skips the word and its space.
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    client = std::stoll(out.substr(at + 7));
    return true;
  }));
  ASSERT_GT(client, 0);
  EXPECT_FALSE(ProcessGone(client));
  // Opened while the client is alive, the descriptor keeps meaning this process even if its pid is
  // later given to another.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(client), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE((*agent)->Kill().ok());
  Error end;
  // Waiting with a token that can't be stopped reaps the agent and yields how it ended.
  ASSERT_TRUE((*agent)->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "signal: killed");
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process exits. 1 means that happened; 0 would mean 60 s
  // passed with the client still running.
  EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the client outlived the agent";
  ::close(pidfd);
  EXPECT_TRUE(testkit::Eventually([&] { return ProcessGone(client); }));
}

TEST(JitterTest, StaysWithinAQuarter) {
  EXPECT_EQ(Jitter(seconds(4), 0.5), seconds(4));
  EXPECT_EQ(Jitter(seconds(4), 0.0), seconds(3));
  // 1.0 lies just outside the range of r and marks the upper bound: 4 s × 1.25 = 5 s.
  EXPECT_EQ(Jitter(seconds(4), 1.0), seconds(5));
  // The factor is 1 − 0.25 × 0.5 = 7/8, which gives 26.25 s.
  EXPECT_EQ(Jitter(seconds(30), 0.25), nanoseconds(seconds(30)) * 7 / 8);
}

TEST(LogWriterTest, CutsLines) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    // Each entry lists what has been logged so far, not only by its own write, because msgs is
    // never cleared. It needs one entry per write.
    std::vector<std::vector<std::string>> logged_after;  // messages logged after each write
  };
  const std::vector<Case> cases = {
      {"crlf then partial", {"first\r\nsec", "ond\n"}, {{"first"}, {"first", "second"}}},
      {"empty lines", {"\n\r\n\n", "a\n\nb\n"}, {{}, {"a", "b"}}},
      {"many in one", {"x\ny\nz"}, {{"x", "y"}}},
      {"byte by byte", {"h", "i", "\r", "\n"}, {{}, {}, {}, {"hi"}}},
      {"inner cr kept", {"a\rb\n"}, {{"a\rb"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> msgs;
    LogWriter w(log::Logger([&](std::string_view line) {
                  // The message is cut out between its key and the component attribute, which is
                  // added to the logger to mark where it ends.
                  auto at = line.find("msg=");
                  auto end = line.find(" component=");
                  msgs.emplace_back(line.substr(at + 4, end - at - 4));
                }).With({{"component", "frpc"}}));
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(w.Write(c.writes[i]), c.writes[i].size());
      std::vector<std::string> want;  // as the record prints them
      for (const auto& m : c.logged_after[i]) {
        std::string rec;
        // Formatting the expected text with the logger's own function applies the same quoting and
        // escaping, as for the inner carriage return; the leading " msg=" is then cut off.
        log::AppendAttr(rec, "msg", m);
        want.push_back(rec.substr(std::string_view(" msg=").size()));
      }
      EXPECT_EQ(msgs, want);
    }
  }
}

}  // namespace
}  // namespace hv::relay
