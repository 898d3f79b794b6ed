/*
 * Tests the page bridge from outside, over real loopback sockets: they start a server, send it
 * requests as a page would, and check answers, event streams, logs and the ui-url file. BridgeTest
 * holds the shared state: StartServer() fills in the address, Cookie() trades the one-time address
 * in the ui-url file for the secret, and Call() posts with it. Events are read through
 * EventClient, which parses its stream's text with ParseEvents(), or through RawPeer where a test
 * needs a page that reads nothing or hangs up. The bound methods and the log sink run on the
 * server's threads, so what they share with the tests is atomic or guarded by a mutex.
 */
#include "bridge/bridge.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/page_client.h"
#include "support/temp_dir.h"

namespace hv::bridge {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every wait below is for something that must happen; the limit only turns a
// hang into a failure.
constexpr auto kPatience = std::chrono::seconds(30);

// Served byte for byte to requests without the secret. It needs its </head>, since the test of the
// marker checks that the script is put before it.
const std::string kIndexHtml =
    "<!doctype html><html><head><title>Halvorn</title></head><body><div id=\"root\"></div></body></html>";
// The length is given because the text holds NUL bytes: built from the literal alone, the string
// would end after the first 8 of its 16 bytes. The image therefore also shows that files are
// served by size, not up to a NUL.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Keys are paths below the web root without a leading slash, so a request for /assets/app.js is
// answered from "assets/app.js".
Files TestFiles() {
  return {{"index.html", kIndexHtml},
          {"assets/app.js", "console.log('app')"},
          {"assets/app.css", "body{background:#0B0E14}"},
          {"assets/logo.png", kPng}};
}

// One block of the stream, with the field prefixes taken off. The data stays raw text, so tests
// can compare key order and replaced bytes exactly.
struct SseEvent {
  std::string name;
  std::string data;
};

// The named events in an event-stream text (comments and retry lines left out).
std::vector<SseEvent> ParseEvents(const std::string& text) {
  std::vector<SseEvent> out;
  std::size_t pos = 0;
  // Only blocks closed by a blank line are taken. A block that has arrived in part stays out until
  // a later call sees the longer text, so callers pass the whole text each time.
  for (auto end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n", pos)) {
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    SseEvent event;
    std::size_t line_start = 0;
    // The <= lets an empty last line through once. The loop still ends, because line_start then
    // moves to one past the block's size.
    while (line_start <= block.size()) {
      auto line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      std::string line = block.substr(line_start, line_end - line_start);
      // The prefix with its space is 7 characters here and 6 for "data: ". A second data line in
      // one block would replace the first, so this reads events whose data fits on one line.
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
      line_start = line_end + 1;
    }
    // A block without a name is a retry line or a keep-alive comment, and counting it would upset
    // the tests' event counts.
    if (!event.name.empty()) out.push_back(event);
  }
  return out;
}

// A page's event stream, with its events parsed.
class EventClient : public testing::PageEventStream {
 public:
  using PageEventStream::PageEventStream;

  // Waits for the stream's first bytes: the bridge has registered it.
  bool WaitOpen() { return WaitFor("retry:"); }
  // Waits for `n` events; returns those that came.
  std::vector<SseEvent> WaitEvents(std::size_t n) {
    // The condition stores its parse here at each check, so when the wait gives up the caller
    // still gets the events that did come and can report how many are short.
    std::vector<SseEvent> events;
    WaitUntil([&](const std::string& text) { return (events = ParseEvents(text)).size() >= n; });
    return events;
  }
};

// A raw TCP connection to the bridge: for a page that never reads.
class RawPeer {
 public:
  // Failure to connect is kept for the test to ask about rather than asserted here, since several
  // tests expect the connection to be refused.
  RawPeer(const std::string& address, int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect(), because the receive window is agreed from this buffer during the
    // handshake. A small one makes the bridge's writes stall soon when the peer does not read.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // errno is saved at once, as any later system call may overwrite it.
    connect_errno_ = connected_ ? 0 : errno;
  }
  ~RawPeer() { Close(); }
  bool connected() const { return connected_; }
  int connect_errno() const { return connect_errno_; }
  // Returns void because ASSERT_EQ leaves the function with a plain return. MSG_NOSIGNAL turns a
  // write to a closed connection into a failed assertion instead of a SIGPIPE that ends the whole
  // test program.
  void Send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Reads until `part` has arrived or the peer closes; returns everything read.
  std::string ReadUntil(const std::string& part) {
    std::string text;
    std::vector<char> buf(1 << 16);
    std::size_t from = 0;
    // Blocks in recv() without a time limit, so a caller must ask for text that will come or for a
    // stream that will end.
    while (text.find(part, from) == std::string::npos) {
      // The next search starts part.size() before the end of the old text, so a match split over
      // two reads is found without scanning everything again. With "retry:" (6) and 10 bytes read,
      // it resumes at 4.
      from = text.size() < part.size() ? 0 : text.size() - part.size();
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // 0 means the peer closed and a negative value an error. Both end the read with what came so
      // far, so callers check the text for the part they wanted.
      if (n <= 0) break;
      text.append(buf.data(), static_cast<std::size_t>(n));
    }
    return text;
  }
  // May be called again: the descriptor is set to -1, so the destructor does not close a number
  // that has since been given to another socket.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_errno_ = 0;
};

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The texts counted here cannot overlap themselves.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Owns one server at a time along with the state its methods and log sink write to. A test calls
// StartServer() first; host_, port_ and the helpers that build requests mean nothing before that.
class BridgeTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the mutexes and log lines declared after server_ go
  // before it. Stopping here joins the server's threads while everything they touch still exists.
  ~BridgeTest() override {
    if (server_) server_->Stop();
  }

  // One method for each way a call can end: a result, an error, an exception, text that is not
  // UTF-8, and a call that lasts until the bridge stops. Count and Wait capture the fixture, so a
  // server given these methods must not outlive it.
  Methods TestMethods() {
    return {
        {QualifiedName("Echo"),
         [](const Context&, const json& args) -> Result<nlohmann::ordered_json> { return args; }},
        {"Fail",
         [](const Context&, const json&) -> Result<nlohmann::ordered_json> {
           return Error("install: consent not given");
         }},
        {"Throw",
         [](const Context&, const json& args) -> Result<nlohmann::ordered_json> {
           // Throws in two ways: with [] at(0) is out of range, and with [42] the element is not a
           // string.
           return args.at(0).get<std::string>();
         }},
        {"BadText",
         [](const Context&, const json&) -> Result<nlohmann::ordered_json> {
           // The literal is split because a hex escape takes in all hex digits that follow:
           // "\xffb" would be read as a single character.
           return json(
               std::string("a\xff"
                           "b"));
         }},
        {"Ordered",
         [](const Context&, const json&) -> Result<nlohmann::ordered_json> {
           // The keys are deliberately not in alphabetical order. Going through plain
           // nlohmann::json, which sorts its keys, would yield alpha first and be noticed.
           return nlohmann::ordered_json{{"zeta", 1}, {"alpha", 2}};
         }},
        {"Count",
         [this](const Context&, const json&) -> Result<nlohmann::ordered_json> {
           ++count_calls_;
           return json(nullptr);
         }},
        {"Wait",
         [this](const Context& ctx, const json&) -> Result<nlohmann::ordered_json> {
           {
             // The flag changes under the mutex that the test waits with, so the notification
             // cannot fall between the test's check and its sleep.
             std::lock_guard lock(wait_mu_);
             waiting_ = true;
           }
           wait_cv_.notify_all();
           std::mutex mu;
           std::unique_lock lock(mu);
           std::condition_variable_any cv;
           // The predicate is never true, so only the end of the context lets the call go. It
           // waits on a mutex of its own, leaving wait_mu_ free for the test.
           ctx.Wait(cv, lock, [] { return false; });
           return ctx.err();
         }},
    };
  }

  // Fills in the temporary directory unless the test chose one, and replaces any logger with the
  // fixture's. May be called again in one test, after the running server has been stopped and
  // cookie_ cleared.
  void StartServer(Options options = {}) {
    if (options.data_dir.empty()) options.data_dir = dir_.Path();
    options.logger = log::Logger(
        [this](std::string_view line) {
          // Lines may come from any of the server's threads. Each is copied into a string of its
          // own, since the view need not outlast this call.
          std::lock_guard lock(log_mu_);
          log_lines_.emplace_back(line);
        },
        log::Level::kDebug);
    server_ = std::make_unique<Server>(TestMethods(), TestFiles(), options);
    // An Error converts to true when it holds a failure, so false is success here.
    ASSERT_FALSE(server_->Start()) << "bridge start";
    port_ = server_->Port();
    host_ = server_->Host();
  }

  // Each call makes a new client and so a new connection, which lets threads send requests side by
  // side. The read timeout is longer than kPatience, so a Wait call does not give up before the
  // test that is waiting for it.
  httplib::Client Client() {
    httplib::Client client(host_, port_);
    client.set_read_timeout(std::chrono::seconds(60));
    return client;
  }

  std::string UiUrl() { return testing::FileText(dir_ / std::string(kUiUrlFile)); }

  // The path and query of an address on the bridge.
  std::string PathOf(std::string url) {
    // The text of the ui-url file ends in a newline; addresses from BootstrapUrl() are used as
    // they are.
    if (!url.empty() && url.back() == '\n') url.pop_back();
    std::string prefix = server_->Address();
    EXPECT_THAT(url, StartsWith(prefix));
    return url.substr(prefix.size());
  }

  // Opens the ui-url address as a browser would; returns the "name=value" of
  // the cookie it sets ("" when refused).
  std::string Bootstrap(const std::string& url) {
    // The client does not follow redirects unless told to, so the 303 and its cookie can be seen
    // here. Each successful visit uses up the address.
    auto res = Client().Get(PathOf(url).c_str());
    if (!res || res->status != 303) return "";
    std::string set_cookie = res->get_header_value("Set-Cookie");
    // Keeps what stands before the first semicolon: "name=value; HttpOnly" becomes "name=value",
    // the form a Cookie header takes.
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  // "name=value" of the secret cookie, got through the ui-url file once.
  std::string Cookie() {
    // Fetched once and kept, so later requests leave the ui-url file alone. The first use spends
    // the file's token, so a test that wants the unused address must read it before it calls this,
    // Auth() or the two-argument Call().
    if (cookie_.empty()) cookie_ = Bootstrap(UiUrl());
    return cookie_;
  }
  httplib::Headers Auth() { return {{"Cookie", Cookie()}}; }

  // Sends just the headers given, so a test can leave the secret out or send a wrong one. The
  // shorter overload adds the cookie.
  httplib::Result Call(const std::string& method, const std::string& body, httplib::Headers headers) {
    return Client().Post(("/bridge/call/" + method).c_str(), headers, body, "application/json");
  }
  httplib::Result Call(const std::string& method, const std::string& body) {
    return Call(method, body, Auth());
  }

  // Returns a copy, so the caller can go through the lines without the lock while the server may
  // still log.
  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mu_);
    return log_lines_;
  }

  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::string host_;
  int port_ = 0;
  // Belongs to one launch: the name holds the port and the value is that server's secret. It must
  // be cleared before another server is started in the same test.
  std::string cookie_;
  // Atomic because the method adds to it on a server thread while the test reads it on its own.
  std::atomic<int> count_calls_ = 0;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  // Guarded by wait_mu_. Stays true once set, so a test can wait for just one Wait call to begin.
  bool waiting_ = false;
  std::mutex log_mu_;
  // Guarded by log_mu_.
  std::vector<std::string> log_lines_;
};

TEST_F(BridgeTest, CallAnswersWithTheMethodsResult) {
  StartServer();
  auto res = Call(QualifiedName("Echo"), R"([1, "two", null, {"k": [3]}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"result": [1, "two", null, {"k": [3]}]})"));

  // Records reach the page with their members in the order they were written.
  auto ordered = Call("Ordered", "[]");
  ASSERT_TRUE(ordered);
  // Compared as text, because parsing into json would sort the keys and hide a wrong order.
  EXPECT_EQ(ordered->body, R"({"result":{"zeta":1,"alpha":2}})");
}

// Errors and exceptions from a method that ran still answer 200 and carry their text in "error".
// Only calls that reach no method get another status: 404 for an unknown name, 400 for a body that
// is not an array.
TEST_F(BridgeTest, FailuresRejectTheCallWithTheirText) {
  StartServer();
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string error;  // the whole text, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"Fail", "[]", 200, "install: consent not given"},
      {"Throw", "[42]", 200, "bridge: Throw: *"},
      {"Throw", "[]", 200, "bridge: Throw: *"},
      {"Nope", "[]", 404, "bridge: unknown method Nope"},
      // Only the name the method was bound by answers.
      {"Echo", "[]", 404, "bridge: unknown method Echo"},
      {QualifiedName("Echo"), R"({"a": 1})", 400, "bridge: the arguments must be a JSON array"},
      {QualifiedName("Echo"), "not json", 400, "bridge: the arguments must be a JSON array"},
      {QualifiedName("Echo"), "", 400, "bridge: the arguments must be a JSON array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto res = Call(c.method, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // With exceptions off, a body that is not JSON gives a discarded value, which the next check
    // reports together with the text.
    json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_FALSE(body.contains("result"));
    std::string error = body.value("error", "");
    if (c.error.ends_with('*')) {
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 1)));
      // The pattern "bridge: Throw: *" has 16 characters and its fixed part 15, so at least two
      // characters of the exception's own text must follow.
      EXPECT_GT(error.size(), c.error.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(BridgeTest, ResultsThatAreNotUtf8StillMakeJson) {
  StartServer();
  auto res = Call("BadText", "[]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json body = json::parse(res->body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << res->body;
  // The byte 0xFF has become U+FFFD, three bytes in UTF-8. The literal is split again so that "b"
  // is not read as part of the escape.
  EXPECT_EQ(body["result"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(BridgeTest, CallsRunAtTheSameTime) {
  StartServer();
  std::thread waiter([&] { Call("Wait", "[]"); });
  {
    std::unique_lock lock(wait_mu_);
    // Waits until the first call is inside its method. Otherwise the second could finish before it
    // and show nothing about calls overlapping.
    ASSERT_TRUE(wait_cv_.wait_for(lock, kPatience, [&] { return waiting_; }));
  }
  auto res = Call(QualifiedName("Echo"), "[7]");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"result": [7]})"));
  // Stop() has to come before join(): the Wait call returns only when its context ends, so joining
  // first would hang.
  server_->Stop();
  waiter.join();
}

TEST_F(BridgeTest, RequestsWithoutTheSecretOrFromElsewhereAreRefused) {
  StartServer();
  const std::string own_host = host_ + ":" + std::to_string(port_);
  const std::string cookie = Cookie();  // via the bootstrap
  // What follows the first "=" is the bare secret, which the header case sends without the
  // cookie's name.
  const std::string secret = cookie.substr(cookie.find('=') + 1);
  struct Case {
    std::string name;
    httplib::Headers headers;
    bool admitted;
  };
  // Admission needs the right secret under the right name, a Host equal to the bound address with
  // its port, and either no Origin or the exact own one. Each refused case breaks one of these, so
  // that rule alone must refuse it; the secret under another port's cookie name is refused too.
  const std::vector<Case> cases = {
      {"no secret", {}, false},
      {"wrong cookie", {{"Cookie", cookie.substr(0, cookie.find('=') + 1) + std::string(64, 'a')}}, false},
      {"empty cookie", {{"Cookie", cookie.substr(0, cookie.find('=') + 1)}}, false},
      {"another agent's cookie", {{"Cookie", "hv_bridge_1=" + secret}}, false},
      {"wrong header", {{std::string(kSecretHeader), std::string(64, 'b')}}, false},
      {"cookie", {{"Cookie", cookie}}, true},
      {"cookie among others", {{"Cookie", "a=1; " + cookie + "; b=2"}}, true},
      {"header", {{std::string(kSecretHeader), secret}}, true},
      {"own origin", {{"Cookie", cookie}, {"Origin", "http://" + own_host}}, true},
      {"localhost host", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(port_)}}, false},
      {"rebinding host", {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(port_)}}, false},
      {"host without port", {{"Cookie", cookie}, {"Host", host_}}, false},
      {"127.0.0.1 host", {{"Cookie", cookie}, {"Host", "127.0.0.1:" + std::to_string(port_)}}, false},
      {"foreign origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, false},
      {"null origin", {{"Cookie", cookie}, {"Origin", "null"}}, false},
      {"other port origin",
       {{"Cookie", cookie}, {"Origin", "http://" + host_ + ":" + std::to_string(port_ + 1)}},
       false},
      {"127.0.0.1 origin",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}},
       false},
      {"https origin", {{"Cookie", cookie}, {"Origin", "https://" + own_host}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = count_calls_;
    auto call = Call("Count", "[]", c.headers);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, c.admitted ? 200 : 403);
    // Checks the method as well as the status: a refused call must not have run. The counter keeps
    // growing over the cases, hence the difference.
    EXPECT_EQ(count_calls_ - before, c.admitted ? 1 : 0);
    // An admitted event stream stays open, so a plain Get() on it would not return. Only the
    // refused cases go on to try it.
    if (c.admitted) continue;
    EXPECT_EQ(json::parse(call->body, nullptr, false).value("error", ""), "bridge: request refused");
    auto events = Client().Get("/bridge/events", c.headers);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 403);
    EXPECT_EQ(server_->EventStreams(), 0u);
  }
}

// The four numbers of a dotted address; nothing when it is not one.
std::optional<std::array<int, 4>> Octets(const std::string& address) {
  std::array<int, 4> out{};
  std::smatch m;
  // Checks the form only: up to three digits a part, so 999 passes here and the callers test the
  // ranges.
  static const std::regex kDotted(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  if (!std::regex_match(address, m, kDotted)) return std::nullopt;
  // m[0] is the whole match, so the four numbers are m[1] to m[4]. Three digits cannot overflow an
  // int.
  for (int i = 0; i < 4; ++i) out[i] = std::stoi(m[i + 1]);
  return out;
}

TEST_F(BridgeTest, ListensOnlyOnItsOwnLoopbackAddress) {
  StartServer();
  const auto octets = Octets(host_);
  ASSERT_TRUE(octets) << host_;
  EXPECT_EQ((*octets)[0], 127);
  EXPECT_NE(host_, kFallbackHost);
  EXPECT_EQ(server_->Address(), "http://" + host_ + ":" + std::to_string(port_));
  RawPeer own(host_, port_);
  EXPECT_TRUE(own.connected());
  // 127.0.0.1 and the rest of 127/8 are this machine too, but not the bound
  // address: the services there never see the page's requests.
  for (const std::string& other : {std::string(kFallbackHost), std::string("127.0.0.2")}) {
    SCOPED_TRACE(other);
    RawPeer peer(other, port_);
    EXPECT_FALSE(peer.connected());
    EXPECT_EQ(peer.connect_errno(), ECONNREFUSED);
  }
}

TEST_F(BridgeTest, EachLaunchDrawsAnotherLoopbackAddress) {
  std::set<std::string> drawn;
  for (int i = 0; i < 64; ++i) {
    auto address = RandomLoopbackAddress();
    ASSERT_TRUE(address.ok());
    SCOPED_TRACE(*address);
    const auto octets = Octets(*address);
    ASSERT_TRUE(octets);
    EXPECT_EQ((*octets)[0], 127);
    EXPECT_GE((*octets)[1], 1);  // never 127.0.x.y: 127.0.0.1, 127.0.0.53, 127.0.1.1
    EXPECT_LE((*octets)[1], 254);
    EXPECT_LE((*octets)[2], 255);
    EXPECT_GE((*octets)[3], 1);
    EXPECT_LE((*octets)[3], 254);
    // There are 254 * 256 * 254 = 16,516,096 possible addresses and 64 draws make 2,016 pairs, so
    // even one repeat has a chance of about 1 in 8,000. The check below still allows three.
    drawn.insert(*address);
  }
  // 16 million addresses: 64 draws that repeat one are a broken source.
  EXPECT_GT(drawn.size(), 60u);

  // Two bridges at once listen apart, each answering on its own address only.
  StartServer();
  Options options;
  // A directory of its own, since both servers write a file of the same name and would otherwise
  // replace each other's address.
  options.data_dir = dir_ / "second";
  std::filesystem::create_directories(options.data_dir);
  Server second(TestMethods(), TestFiles(), options);
  ASSERT_FALSE(second.Start());
  EXPECT_NE(second.Host(), host_);
  EXPECT_TRUE(RawPeer(second.Host(), second.Port()).connected());
}

TEST_F(BridgeTest, AnAddressThatCannotBeBoundFallsBackTo127001) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> draw;
    std::string log;
  };
  const std::vector<Case> cases = {
      // TEST-NET-1: never an address of this machine, so the bind fails.
      {"not ours", [] { return Result<std::string>(std::string("192.0.2.1")); },
       R"(level=WARN msg="bridge: cannot listen on the drawn address; using 127.0.0.1" addr=192.0.2.1)"},
      {"no random bytes", [] { return Result<std::string>(Error("bridge: no random bytes")); },
       R"(level=WARN msg="bridge: no loopback address drawn; using 127.0.0.1" err="bridge: no random bytes")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied for each case, so that lines[0] below is the first line of this case's server and
      // not of the one before.
      std::lock_guard lock(log_mu_);
      log_lines_.clear();
    }
    cookie_.clear();
    Options options;
    options.listen_address = c.draw;
    StartServer(options);
    // Both ways to fail, an address that cannot be bound and no address at all, must end on the
    // same fallback with Start() succeeding.
    EXPECT_EQ(host_, kFallbackHost);
    EXPECT_EQ(server_->Address(), "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_THAT(UiUrl(), StartsWith(server_->Address() + "/bridge/open?token="));
    // Goes through the whole path on the fallback address: ui-url file, bootstrap, cookie and
    // call.
    auto call = Call("Count", "[]");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200);
    auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr(c.log));
    server_->Stop();
  }
}

TEST_F(BridgeTest, AnInjectedAddressIsTheOneListenedOn) {
  Options options;
  options.listen_address = [] { return Result<std::string>(std::string("127.31.41.59")); };
  StartServer(options);
  EXPECT_EQ(host_, "127.31.41.59");
  EXPECT_EQ(server_->Address(), "http://127.31.41.59:" + std::to_string(port_));
  EXPECT_THAT(UiUrl(), StartsWith("http://127.31.41.59:" + std::to_string(port_) + "/bridge/open?token="));
  // The cookie names no Domain: the browser keeps it for this address alone.
  auto res = Client().Get(PathOf(UiUrl()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_THAT(res->get_header_value("Set-Cookie"), Not(HasSubstr("Domain")));
}

TEST_F(BridgeTest, UiUrlFileHoldsAPrivateOneTimeAddress) {
  StartServer();
  const auto path = dir_ / std::string(kUiUrlFile);
  auto mode = std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  // The mode must be exactly 0600, as the file's token admits whoever reads it first.
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string first = UiUrl();
  EXPECT_EQ(first.rfind(server_->Address() + "/bridge/open?token=", 0), 0u) << first;
  // The pattern must match the whole text: 64 lower-case hex digits, then one newline and nothing
  // more.
  EXPECT_THAT(first, ::testing::MatchesRegex(".*/bridge/open\\?token=[0-9a-f]{64}\n"));

  auto res = Client().Get(PathOf(first).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/?embed=1");
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  EXPECT_THAT(set_cookie, StartsWith("hv_bridge_" + std::to_string(port_) + "="));
  EXPECT_THAT(set_cookie, HasSubstr("; HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("; SameSite=Strict"));
  EXPECT_THAT(set_cookie, HasSubstr("; Path=/"));
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto call = Call("Count", "[]", {{"Cookie", cookie}});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);

  // Used once: a second visit without the cookie is refused and gets none.
  auto again = Client().Get(PathOf(first).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  // A holder of the secret is just sent on.
  auto holder = Client().Get(PathOf(first).c_str(), {{"Cookie", cookie}});
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->status, 303);
  EXPECT_FALSE(holder->has_header("Set-Cookie"));

  // The file now holds a fresh address, which works once too.
  const std::string second = UiUrl();
  EXPECT_NE(second, first);
  // Checked again because using the first address made the bridge write the file anew, which could
  // have changed its mode.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A new token yields the same cookie: the secret belongs to the launch and not to the token, so
  // pages admitted earlier stay admitted.
  EXPECT_EQ(Bootstrap(second), cookie);
  EXPECT_EQ(Bootstrap(second), "");

  server_->Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BridgeTest, BootstrapAddressesAreOneTimeAndLandWhereAsked) {
  StartServer();
  auto url = server_->BootstrapUrl("/?screen=settings");
  ASSERT_TRUE(url.ok());
  auto res = Client().Get(PathOf(*url).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/?screen=settings");
  // The address was spent by the visit above, so Bootstrap() gets a refusal and returns an empty
  // string.
  EXPECT_EQ(Bootstrap(*url), "");

  auto start = server_->BootstrapUrl();
  ASSERT_TRUE(start.ok());
  auto landed = Client().Get(PathOf(*start).c_str());
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->get_header_value("Location"), "/?embed=1");

  // An empty, an absent and an unknown token must all be refused; an empty one must not match by
  // accident.
  for (const char* path : {"/bridge/open?token=", "/bridge/open", "/bridge/open?token=00"}) {
    SCOPED_TRACE(path);
    auto bogus = Client().Get(path);
    ASSERT_TRUE(bogus);
    EXPECT_EQ(bogus->status, 403);
    EXPECT_FALSE(bogus->has_header("Set-Cookie"));
  }
}

TEST_F(BridgeTest, StartFailsWhenTheUiUrlCannotBeWritten) {
  Options options;
  // The directory is not created, so the write fails after the address has been drawn.
  options.data_dir = dir_ / "missing";
  // Made without StartServer(), which would report the failed start as a test failure.
  Server server({}, {}, options);
  Error err = server.Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("bridge: write ui-url: "));
  // Nothing is left listening.
  RawPeer peer(server.Host(), server.Port());
  EXPECT_FALSE(peer.connected());
}

TEST_F(BridgeTest, ServesTheFrontEndAndMarksOnlyTheSecretHoldersPage) {
  StartServer();
  // Only the start of the script is matched, up to the "=", as the value is looked at separately
  // below.
  const std::string marker = "<script>window." + std::string(kMarkerGlobal) + "=";
  struct Case {
    std::string path;
    bool with_secret;
    int status;
    std::string content_type;
    std::string body;  // "" = not checked
  };
  // A path without a file extension, such as /settings, gets index.html so that the front end can
  // route it, while a missing asset or an unknown /bridge/ path is a 404. The index.html cases go
  // without the secret, because with it the body would hold the marker and differ from kIndexHtml.
  const std::vector<Case> cases = {
      {"/", false, 200, "text/html; charset=utf-8", kIndexHtml},
      {"/?embed=1", false, 200, "text/html; charset=utf-8", kIndexHtml},
      {"/index.html", false, 200, "text/html; charset=utf-8", kIndexHtml},
      {"/settings", false, 200, "text/html; charset=utf-8", kIndexHtml},
      {"/assets/app.js", false, 200, "text/javascript; charset=utf-8", "console.log('app')"},
      {"/assets/app.css", true, 200, "text/css; charset=utf-8", "body{background:#0B0E14}"},
      {"/assets/logo.png", false, 200, "image/png", kPng},
      {"/assets/missing.js", true, 404, "", ""},
      {"/bridge/other", true, 404, "", ""},
      {"/bridge/call/Count", true, 404, "", ""},  // calls are POSTs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = c.with_secret ? Client().Get(c.path.c_str(), Auth()) : Client().Get(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.content_type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  for (const char* path : {"/", "/?embed=1", "/server"}) {
    SCOPED_TRACE(path);
    auto res = Client().Get(path, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The marked page depends on the request's secret, so a stored copy must not be shown to a
    // request that lacks it.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    auto at = res->body.find(marker);
    ASSERT_NE(at, std::string::npos) << res->body;
    // In the head, the script runs before anything in the body can look for the marker.
    EXPECT_LT(at, res->body.find("</head>"));
    EXPECT_THAT(res->body, HasSubstr("\"events\":\"/bridge/events\""));
    EXPECT_THAT(res->body, HasSubstr("<div id=\"root\"></div>"));
  }
  // The Host rule covers the front end's files too, although they need no secret.
  auto foreign = Client().Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(BridgeTest, EveryEventReachesEveryOpenPageInOrder) {
  StartServer();
  EventClient a(host_, port_, Auth());
  EventClient b(host_, port_, Auth());
  // Both streams must be registered before the first Emit(), which reaches only the streams open
  // at that moment.
  ASSERT_TRUE(a.WaitOpen());
  ASSERT_TRUE(b.WaitOpen());
  EXPECT_EQ(a.Status(), 200);
  EXPECT_THAT(a.ContentType(), StartsWith("text/event-stream"));
  EXPECT_EQ(server_->EventStreams(), 2u);

  server_->Emit("server:update", nullptr);
  server_->Emit("not\nan event", 1);  // a name that would break the stream is dropped
  server_->Emit("console:line", {{"text", "Done (3.2s)! \xff"}, {"kind", "out"}});
  server_->Emit("install:progress", {{"pct", 40}});

  for (EventClient* client : {&a, &b}) {
    auto events = client->WaitEvents(3);
    // Exactly three of the four emitted: the event with a newline in its name must not show up,
    // nor cut off those after it.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "server:update");
    EXPECT_EQ(events[0].data, "null");
    EXPECT_EQ(events[1].name, "console:line");
    // The payload keeps its written order, text before kind, and the invalid byte arrives as
    // U+FFFD.
    EXPECT_EQ(events[1].data, "{\"text\":\"Done (3.2s)! \xEF\xBF\xBD\",\"kind\":\"out\"}");
    EXPECT_EQ(events[2].name, "install:progress");
    EXPECT_EQ(events[2].data, R"({"pct":40})");
  }
}

TEST_F(BridgeTest, ASlowPageLosesEventsButNeverHoldsTheSender) {
  Options options;
  // Kept far below the number of events sent, so the slow page's queue has to overflow.
  options.event_queue = 8;
  // The slow page may sit on a full socket for as long as this test runs.
  options.write_timeout = std::chrono::minutes(5);
  StartServer(options);
  // A page that reads nothing, with a tiny receive window.
  RawPeer slow(host_, port_, 4096);
  ASSERT_TRUE(slow.connected());
  // The request is written by hand, so that nothing reads the answer until ReadUntil() is called
  // below.
  slow.Send("GET /bridge/events HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
            "\r\nCookie: " + Cookie() + "\r\n\r\n");
  EventClient fast(host_, port_, Auth());
  ASSERT_TRUE(fast.WaitOpen());
  {
    // The slow page's stream is registered before its first byte is sent.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (server_->EventStreams() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(server_->EventStreams(), 2u);
  }

  // 300 events of 16 KiB: far more than the slow page's socket and queue
  // hold. Were the sender held by it, this loop would never end.
  constexpr int kEvents = 300;
  const std::string pad(16 * 1024, 'x');
  // About 4.7 MiB in all. The events carry their number first, so the search below finds it
  // without depending on the padding.
  for (int i = 0; i < kEvents; ++i) server_->Emit("tick", {{"i", i}, {"pad", pad}});

  // The comma closes the number: without it a search for 29 would also match 299.
  const std::string last = "\"i\":" + std::to_string(kEvents - 1) + ",";
  // The fast page has the same queue of 8 and may lose events as well, so only the arrival of the
  // newest is required.
  EXPECT_TRUE(fast.WaitFor(last));
  // The slow page still gets the newest event, but lost some on the way.
  std::string text = slow.ReadUntil(last);
  EXPECT_NE(text.find(last), std::string::npos)
      << "the slow page's stream ended after " << text.size() << " bytes";
  // Fewer than 300 shows that events were dropped, and the check after it that the stream was not
  // simply empty.
  EXPECT_LT(CountOf(text, "event: tick\n"), std::size_t(kEvents));
  EXPECT_GT(CountOf(text, "event: tick\n"), 0u);
}

TEST_F(BridgeTest, TheOldestStreamEndsWhenTooManyAreOpen) {
  Options options;
  options.max_event_streams = 2;
  StartServer(options);
  EventClient first(host_, port_, Auth());
  // Waiting for each stream before opening the next fixes the order of registration, and with it
  // which one is the oldest.
  ASSERT_TRUE(first.WaitOpen());
  EventClient second(host_, port_, Auth());
  ASSERT_TRUE(second.WaitOpen());
  EventClient third(host_, port_, Auth());
  ASSERT_TRUE(third.WaitOpen());
  EXPECT_TRUE(first.WaitEnded());
  server_->Emit("link:update", {{"phase", "pending"}});
  EXPECT_EQ(second.WaitEvents(1).size(), 1u);
  EXPECT_EQ(third.WaitEvents(1).size(), 1u);
  EXPECT_EQ(server_->EventStreams(), 2u);
}

// The threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  // Linux lists one directory entry for each thread of the process here. The count takes in the
  // tests' own threads too.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(BridgeTest, WorkersStartForRequestsAndEndWhenIdle) {
  Options options;
  options.max_event_streams = 2;
  // Short, so that the test soon sees idle workers end; the default is 10 seconds.
  options.worker_linger = std::chrono::milliseconds(20);
  // Taken before the server starts, so the later counts can be compared with it.
  const std::size_t before = ThreadCount();
  StartServer(options);
  // The listener alone while nothing is asked.
  EXPECT_TRUE(testing::Eventually([&] { return ThreadCount() == before + 1; }));
  {
    EventClient first(host_, port_, Auth());
    ASSERT_TRUE(first.WaitOpen());
    EventClient second(host_, port_, Auth());
    ASSERT_TRUE(second.WaitOpen());
    // Each open stream holds a worker; calls still find one of their own.
    EXPECT_GE(ThreadCount(), before + 3);
    auto res = Call(QualifiedName("Echo"), "[1]");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    server_->Emit("link:update", {{"phase", "pending"}});
    EXPECT_EQ(first.WaitEvents(1).size(), 1u);
    EXPECT_EQ(second.WaitEvents(1).size(), 1u);
  }
  // The clients went out of scope above and closed their connections. Their streams must go first,
  // because a worker is not idle while it serves one.
  EXPECT_TRUE(testing::Eventually([&] { return server_->EventStreams() == 0; }));
  EXPECT_TRUE(testing::Eventually([&] { return ThreadCount() == before + 1; }));
  // A request after the workers ended starts one again.
  auto res = Call(QualifiedName("Echo"), "[2]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"result": [2]})"));
}

TEST_F(BridgeTest, APageThatWentAwayIsForgotten) {
  Options options;
  // A closed page is noticed when a write to it fails, and on a quiet stream only heartbeats
  // write. At the default of 15 seconds this test would be slow.
  options.heartbeat = std::chrono::milliseconds(5);
  StartServer(options);
  {
    EventClient kept(host_, port_, Auth());
    ASSERT_TRUE(kept.WaitOpen());
    // A quiet stream carries heartbeats.
    EXPECT_TRUE(kept.WaitFor(": keep-alive\n\n"));
    RawPeer gone(host_, port_);
    gone.Send("GET /bridge/events HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
              "\r\nCookie: " + Cookie() + "\r\n\r\n");
    // The first bytes prove that the stream is registered, so the count of 2 that follows needs no
    // waiting.
    EXPECT_THAT(gone.ReadUntil("retry:"), HasSubstr("retry:"));
    EXPECT_EQ(server_->EventStreams(), 2u);
    gone.Close();
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (server_->EventStreams() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Only the closed page is dropped; the one still connected keeps its stream.
    EXPECT_EQ(server_->EventStreams(), 1u);
    server_->Stop();
  }
}

TEST_F(BridgeTest, StopEndsOpenStreamsAndRunningCalls) {
  StartServer();
  EventClient page(host_, port_, Auth());
  ASSERT_TRUE(page.WaitOpen());
  // Written by the caller thread and read only after join(), so it needs no lock.
  std::string waited;
  std::thread caller([&] {
    if (auto res = Call("Wait", "[]")) waited = res->body;
  });
  {
    std::unique_lock lock(wait_mu_);
    ASSERT_TRUE(wait_cv_.wait_for(lock, kPatience, [&] { return waiting_; }));
  }
  server_->Stop();
  EXPECT_TRUE(page.WaitEnded());
  caller.join();
  // The cancelled call still gets its answer: Wait returns the context's error, and that text
  // reaches the page before the server is gone.
  EXPECT_EQ(json::parse(waited, nullptr, false).value("error", ""), "context canceled");
  EXPECT_EQ(server_->EventStreams(), 0u);
  // Nothing answers any more; a second Stop is harmless.
  RawPeer late(host_, port_);
  EXPECT_FALSE(late.connected());
  server_->Stop();
  server_->Emit("server:update", nullptr);
}

TEST_F(BridgeTest, TheSecretAndTokensAreNeverLogged) {
  StartServer();
  // Read before Cookie() spends it, so that the token checked against the log is one that was
  // really used.
  const std::string first_url = UiUrl();
  std::string cookie = Cookie();
  const std::string secret = cookie.substr(cookie.find('=') + 1);
  auto extra = server_->BootstrapUrl();
  ASSERT_TRUE(extra.ok());
  // The visits and calls up to Stop() give the bridge chances to log a secret or token: an
  // accepted and a refused bootstrap, a failing and an unknown call, a refused origin and a marked
  // page.
  Bootstrap(*extra);
  Bootstrap(*extra);  // refused
  Call("Fail", "[]");
  Call("Nope", "[]");
  Call("Count", "[]", {{"Cookie", cookie}, {"Origin", "http://evil.example"}});
  Client().Get("/", Auth());
  const std::string second_url = UiUrl();
  server_->Stop();

  // Read after Stop(), so lines written while shutting down are checked as well. The log must not
  // be empty, or the loop below would pass without checking anything.
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("msg=\"bridge listening\" addr=" + host_ + ":" + std::to_string(port_)));
  // Skips the 6 characters of "token=" and takes the 64 of the token, which leaves off the newline
  // of the ui-url file.
  auto token_of = [](const std::string& url) { return url.substr(url.find("token=") + 6, 64); };
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
    EXPECT_THAT(line, Not(HasSubstr(token_of(first_url))));
    EXPECT_THAT(line, Not(HasSubstr(token_of(second_url))));
    EXPECT_THAT(line, Not(HasSubstr(token_of(*extra))));
  }
}

}  // namespace
}  // namespace hv::bridge
