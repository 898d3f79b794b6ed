// The link flow against a loopback link service: the real link client, the
// real token file (under a temporary ProgramData) and the page's events as
// they would be sent. Polling waits go through an injected clock, so minutes
// of pending answers pass at once.
#include "ui/link_flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "devicelink/token_file.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace hv::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::system_clock;

constexpr char kLinkPage[] = "https://halvorn.test/link";
// A fixed wall clock makes the expiry in the events an exact number to compare.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1'765'000'000'000));

// The link service: a code, then `pending` "authorization_pending" answers,
// then the final answer.
class FakeLinkService {
 public:
  // The handlers run on the server's threads while the test changes the answers, so both sides
  // take mu_. They are registered before Start, so the first request already finds them.
  FakeLinkService() {
    srv_.Server().Post("/v1/device/code", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++code_requests_;
      res.set_content(code_answer_, "application/json");
    });
    srv_.Server().Post("/v1/device/token", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // With pending_ at 2, polls 0 and 1 are told to wait and the third gets the final answer.
      // The counter is not reset by SetFinal, so each scenario uses a fresh service.
      if (polls_++ < pending_) {
        res.status = 400;
        res.set_content(R"({"error":"authorization_pending"})", "application/json");
        return;
      }
      res.status = final_status_;
      res.set_content(final_answer_, "application/json");
    });
    srv_.Start();
  }

  void SetCode(std::string verification_uri, std::string expires_in = "600") {
    std::lock_guard lock(mu_);
    code_answer_ = R"({"user_code":"BCDF-GHJK","device_code":"dc-7","verification_uri":")" +
                   verification_uri + R"(","interval":5,"expires_in":)" + expires_in + "}";
  }
  void SetFinal(int pending, int status, std::string answer) {
    std::lock_guard lock(mu_);
    pending_ = pending;
    final_status_ = status;
    final_answer_ = std::move(answer);
  }
  int CodeRequests() {
    std::lock_guard lock(mu_);
    return code_requests_;
  }
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  std::string Base() const { return srv_.Base(); }

 private:
  testing::LoopbackServer srv_;
  std::mutex mu_;
  std::string code_answer_ =
      R"({"user_code":"BCDF-GHJK","device_code":"dc-7","verification_uri":"https://link.example/go",)"
      R"("interval":5,"expires_in":600})";
  int pending_ = 2;
  int final_status_ = 200;
  std::string final_answer_ = R"({"device_id":"dev-77","refresh_token":"rt-77","scopes":["agent"]})";
  int polls_ = 0;
  int code_requests_ = 0;
};

// What the page would receive, and what the browser was asked to open.
class Page {
 public:
  void Emit(std::string_view event, const ordered_json& payload) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  Error Open(std::string_view url) {
    std::lock_guard lock(mu_);
    opened_.emplace_back(url);
    return open_error_;
  }
  // Waits for the n-th event (1-based) and returns it.
  std::pair<std::string, ordered_json> Event(size_t n) {
    // The predicate looks at the number of events so far, so an event that came before the call is
    // returned at once. After 60 seconds the test is marked failed and an empty pair comes back,
    // which lets it run on instead of hanging.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= n; })) {
      ADD_FAILURE() << "no event " << n;
      return {};
    }
    return events_[n - 1];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Numbering for Event starts again at 1. Call it only when no flow is still sending, or a late
  // event of the old flow would be counted as the first of the new one.
  void Reset() {
    std::lock_guard lock(mu_);
    events_.clear();
    opened_.clear();
    open_error_ = Error();
  }
  void FailOpens(Error e) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::vector<std::string> opened_;
  Error open_error_;
};

class LinkFlowTest : public ::testing::Test {
 protected:
  // Set before a test touches the token file; the directory belongs to the fixture, so a
  // credential stored by one test is not found by the next.
  void SetUp() override { ::setenv("ProgramData", dir_.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ProgramData"); }

  // A link client of `base` whose waits pass at once on a fake clock.
  std::unique_ptr<devicelink::Client> Client(const std::string& base) {
    auto client = std::make_unique<devicelink::Client>(base, devicelink::DefaultMeta("1.0.0"));
    // Both callbacks share this counter: a sleep advances the time that now reports, so the client
    // sees its waits as elapsed. Shared ownership keeps it alive in the callbacks after this
    // function returns, and it is atomic because polling runs on the exchange thread.
    auto fake_now = std::make_shared<std::atomic<int64_t>>(0);
    client->SetPollClock({.now =
                              [fake_now] {
                                return std::chrono::steady_clock::time_point(
                                    std::chrono::nanoseconds(*fake_now));
                              },
                          .sleep =
                              [fake_now](const Context& ctx, std::chrono::nanoseconds d) {
                                *fake_now += d.count();
                                // Reporting the context's error lets a cancelled exchange stop
                                // even though no real waiting happens.
                                return ctx.err();
                              }});
    return client;
  }

  // The options keep a pointer to the client and callbacks into the fixture. Tests therefore
  // declare the client before the flow, so that the flow, whose destructor joins the thread, goes
  // first.
  LinkFlow::Options Options(const devicelink::Client& client) {
    LinkFlow::Options o;
    o.logger = log::Logger([this](std::string_view line) { AddLog(line); });
    o.link = &client;
    o.link_page_url = [] { return std::string(kLinkPage); };
    o.emit = [this](std::string_view e, const ordered_json& p) { page_.Emit(e, p); };
    o.open_url = [this](std::string_view url) { return page_.Open(url); };
    o.now = [] { return kNow; };
    return o;
  }

  void AddLog(std::string_view line) {
    std::lock_guard lock(log_mu_);
    logs_ += std::string(line) + "\n";
  }
  std::string Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }

  static ordered_json State(const char* phase, const char* code, const std::string& uri, int64_t expires) {
    // Each element is a pair that starts with a string, so the library builds an object and not an
    // array.
    return ordered_json{
        {"phase", phase}, {"userCode", code}, {"verificationUri", uri}, {"expiresAt", expires}};
  }
  static ordered_json Approved(const char* code, const std::string& uri, int64_t expires) {
    ordered_json j = State("approved", code, uri, expires);
    j["account"] = {{"email", "your Halvorn account"}, {"initials", "HV"}};
    return j;
  }

  // The 600'000 ms are the expires_in of 600 seconds in the service's code answer, added to the
  // fixed clock: 1,765,000,600,000.
  const int64_t expires_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count() + 600'000;
  testing::TempDir dir_;
  Page page_;
  std::mutex log_mu_;
  std::string logs_;
};

TEST_F(LinkFlowTest, StateJsonKeepsTheKeyOrder) {
  DeviceLinkState waiting;
  waiting.user_code = "AB";
  waiting.verification_uri = "https://x/";
  waiting.expires_at = 5;
  // Comparing the dumped text pins the order of the keys and shows that no account key appears
  // while waiting.
  EXPECT_EQ(ToJson(waiting).dump(),
            R"({"phase":"waiting","userCode":"AB","verificationUri":"https://x/","expiresAt":5})");
  DeviceLinkState approved;
  approved.phase = LinkPhase::kApproved;
  approved.verification_uri = kLinkPage;
  approved.account = LinkedAccount();
  EXPECT_EQ(
      ToJson(approved).dump(),
      R"({"phase":"approved","userCode":"","verificationUri":"https://halvorn.test/link","expiresAt":0,)"
      R"("account":{"email":"your Halvorn account","initials":"HV"}})");
}

TEST_F(LinkFlowTest, PendingThenApprovedStoresTheCredential) {
  FakeLinkService svc;
  auto client = Client(svc.Base());
  LinkFlow flow(Options(*client), Context());
  ASSERT_FALSE(flow.BeginLink());

  auto [event, waiting] = page_.Event(1);
  EXPECT_EQ(event, "link:update");
  EXPECT_EQ(waiting, State("waiting", "BCDF-GHJK", "https://link.example/go", expires_));
  // The second event is sent after the token is stored and linking_ is cleared, so once it arrives
  // the checks below need no further waiting.
  EXPECT_EQ(page_.Event(2).second, Approved("BCDF-GHJK", "https://link.example/go", expires_));
  // The browser is asked between the two events, so the request is already recorded here.
  EXPECT_EQ(page_.Opened(), std::vector<std::string>{"https://link.example/go"});

  auto token = devicelink::LoadToken();
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->device_id, "dev-77");
  EXPECT_EQ(token->refresh_token, "rt-77");
  EXPECT_NE(Logs().find(R"(msg="device link: approved and stored" device_id=dev-77)"), std::string::npos)
      << Logs();
  EXPECT_FALSE(flow.Linking());

  // Linked now: the next call answers at once, without asking the service.
  ASSERT_FALSE(flow.BeginLink());
  // This answer comes from the stored credential, not from an exchange: it has no user code, an
  // expiry of 0 and the configured page as its address.
  EXPECT_EQ(page_.Event(3).second, Approved("", kLinkPage, 0));
  EXPECT_EQ(svc.CodeRequests(), 1);
}

TEST_F(LinkFlowTest, EveryEndIsAPhaseThePageUnderstands) {
  struct Case {
    const char* name;
    int status;
    const char* answer;
    ordered_json want;
    const char* log;
    const char* problem;  // the "link:problem" kind sent before the end, or ""
  };
  const std::string uri = "https://link.example/go";
  const Case cases[] = {
      {"denied", 400, R"({"error":"access_denied"})", State("denied", "BCDF-GHJK", uri, expires_),
       R"(level=INFO msg="device link: denied by user")", ""},
      {"expired", 400, R"({"error":"expired_token"})", State("expired", "BCDF-GHJK", uri, expires_),
       R"(level=WARN msg="device link: poll ended" err="devicelink: expired_token")", ""},
      {"unexpected answer", 500, "oops", State("expired", "BCDF-GHJK", uri, expires_),
       R"(level=WARN msg="device link: poll ended" err="devicelink: poll token: unexpected status 500)",
       "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinkService svc;
    svc.SetFinal(1, c.status, c.answer);
    auto client = Client(svc.Base());
    page_.Reset();
    {
      LinkFlow flow(Options(*client), Context());
      ASSERT_FALSE(flow.BeginLink());
      EXPECT_EQ(page_.Event(1).second["phase"], "waiting");
      size_t end = 2;
      if (*c.problem != '\0') {
        const auto [name, problem] = page_.Event(2);
        EXPECT_EQ(name, kLinkProblemEvent);
        EXPECT_EQ(problem["kind"], c.problem);
        EXPECT_NE(problem["message"].get<std::string>().find("unexpected status 500"), std::string::npos);
        end = 3;
      }
      EXPECT_EQ(page_.Event(end), (std::pair{std::string(kLinkUpdateEvent), c.want}));
      EXPECT_EQ(page_.Count(), end);
      EXPECT_EQ(flow.LastLink().has_value() ? ToJson(*flow.LastLink()) : ordered_json(), c.want);
    }
    EXPECT_NE(Logs().find(c.log), std::string::npos) << Logs();
    EXPECT_FALSE(fs::exists(devicelink::TokenPath()));
  }
}

TEST_F(LinkFlowTest, UnreachableServiceEndsExpiredWithTheLinkPage) {
  std::string base;
  {
    testing::LoopbackServer closed;
    closed.Start();
    base = closed.Base();
  }
  auto client = Client(base);
  LinkFlow flow(Options(*client), Context());
  ASSERT_FALSE(flow.BeginLink());
  // The page learns that the service could not be reached, not that a code
  // it never had expired.
  EXPECT_EQ(page_.Event(1).first, kLinkProblemEvent);
  EXPECT_EQ(page_.Event(1).second["kind"], "network");
  EXPECT_EQ(page_.Event(2).second, State("expired", "", kLinkPage, 0));
  EXPECT_NE(Logs().find(R"(level=ERROR msg="device link: request code failed")"), std::string::npos);
  EXPECT_TRUE(page_.Opened().empty());
}

TEST_F(LinkFlowTest, CredentialThatCannotBeStoredEndsExpiredWithoutExpiry) {
  // The token file's folder is taken by a file: the store fails for real.
  testing::PutFile(devicelink::TokenPath().parent_path(), "not a directory");
  FakeLinkService svc;
  auto client = Client(svc.Base());
  LinkFlow flow(Options(*client), Context());
  ASSERT_FALSE(flow.BeginLink());
  EXPECT_EQ(page_.Event(2).first, kLinkProblemEvent);
  EXPECT_EQ(page_.Event(2).second["kind"], "storage");
  EXPECT_EQ(page_.Event(3).second, State("expired", "BCDF-GHJK", "https://link.example/go", 0));
  EXPECT_NE(Logs().find(R"(level=ERROR msg="device link: token store failed")"), std::string::npos) << Logs();
}

TEST_F(LinkFlowTest, OnlySafeAddressesFromTheServiceAreOpened) {
  struct Case {
    std::string from_service;
    std::string shown;
  };
  const Case cases[] = {
      {"", kLinkPage},
      {"https://link.example/go?x=1", "https://link.example/go?x=1"},
      {"http://127.0.0.1:8080/link", "http://127.0.0.1:8080/link"},
      {"http://link.example/go", kLinkPage},
      {"file:///etc/passwd", kLinkPage},
      {"javascript:alert(1)", kLinkPage},
      {"link.example/go", kLinkPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_service);
    FakeLinkService svc;
    svc.SetCode(c.from_service);
    // Each case ends in a denial so that no credential is stored. After an approval, the next
    // BeginLink would find the PC linked and answer at once, without asking for the address under
    // test.
    svc.SetFinal(0, 400, R"({"error":"access_denied"})");
    auto client = Client(svc.Base());
    page_.Reset();
    LinkFlow flow(Options(*client), Context());
    ASSERT_FALSE(flow.BeginLink());
    // Plain http passes only for the loopback address; the same scheme with another host, other
    // schemes and an address without a scheme fall back to the configured page.
    EXPECT_EQ(page_.Event(1).second["verificationUri"], c.shown);
    EXPECT_EQ(page_.Event(2).second["phase"], "denied");
    // The browser must get the same address that the page shows, and get it once.
    EXPECT_EQ(page_.Opened(), std::vector<std::string>{c.shown});
  }
}

TEST_F(LinkFlowTest, ThePageIsShownTheExpiryThePollerKeeps) {
  struct Case {
    const char* expires_in;
    int64_t shown_ms;  // after now
    int polls;         // every 5 s until the deadline has passed
  };
  const Case cases[] = {
      {"600", 600'000, 121},
      {"3600", 3'600'000, 721},
      // The lifetime is cut to an hour: the page shows the hour the poller
      // keeps, not a time that overflows.
      {"3601", 3'600'000, 721},
      {"9223372036854775807", 3'600'000, 721},
      // Gone already: no poll, and an expiry in the past.
      {"-5", -5'000, 0},
      {"-9223372036854775808", -3'600'000, 0},
  };
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    FakeLinkService svc;
    svc.SetCode("https://link.example/go", c.expires_in);
    svc.SetFinal(1'000'000, 200, "{}");  // pending for ever
    auto client = Client(svc.Base());
    page_.Reset();
    LinkFlow flow(Options(*client), Context());
    ASSERT_FALSE(flow.BeginLink());
    EXPECT_EQ(page_.Event(1).second,
              State("waiting", "BCDF-GHJK", "https://link.example/go", now_ms + c.shown_ms));
    EXPECT_EQ(page_.Event(2).second,
              State("expired", "BCDF-GHJK", "https://link.example/go", now_ms + c.shown_ms));
    EXPECT_EQ(svc.Polls(), c.polls);
  }
}

TEST(ChooseVerificationUri, OnlySafeAddressesFromTheServiceAreKept) {
  const std::string page = "https://halvorn.example/link";
  struct Case {
    const char* from_service;
    std::string want;
  };
  const Case cases[] = {
      {"https://halvorn.example/activate?c=1", "https://halvorn.example/activate?c=1"},
      {"http://127.0.0.1:8080/link", "http://127.0.0.1:8080/link"},
      {"http://localhost/link", "http://localhost/link"},
      {"http://[::1]:5/x", "http://[::1]:5/x"},
      {"http://evil.example/link", page},
      {"javascript:alert(1)", page},
      {"file:///etc/passwd", page},
      {"", page},
      {"not a url at all", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_service);
    EXPECT_EQ(ChooseVerificationUri(c.from_service, page), c.want);
  }
}

TEST_F(LinkFlowTest, BrowserFailureDoesNotEndTheExchange) {
  page_.FailOpens(Error("ui: not configured"));
  FakeLinkService svc;
  auto client = Client(svc.Base());
  LinkFlow flow(Options(*client), Context());
  ASSERT_FALSE(flow.BeginLink());
  // Approval still arrives as the second event, so the failed open neither ended the exchange nor
  // sent an event of its own.
  EXPECT_EQ(page_.Event(2).second["phase"], "approved");
  EXPECT_NE(Logs().find(R"(level=WARN msg="device link: open browser failed" err="ui: not configured")"),
            std::string::npos);
}

// A link client whose polls wait until the test lets them go (or the
// exchange is given up).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
};

TEST_F(LinkFlowTest, OneExchangeAtATimeRepeatsTheLastState) {
  FakeLinkService svc;
  svc.SetFinal(0, 200, R"({"device_id":"dev-1","refresh_token":"rt"})");
  auto gate = std::make_shared<Gate>();
  devicelink::Client client(svc.Base(), devicelink::DefaultMeta("1.0.0"));
  // Time stands still for the client, so the code cannot expire while the gate is closed.
  client.SetPollClock({.now = [] { return std::chrono::steady_clock::time_point(); },
                       .sleep =
                           [gate](const Context& ctx, std::chrono::nanoseconds) {
                             std::unique_lock lock(gate->mu);
                             // The wait ends when the gate opens or the context ends, so the
                             // flow's destructor can still stop the thread if an assertion leaves
                             // the test early.
                             ctx.Wait(gate->cv, lock, [&] { return gate->open; });
                             return ctx.err();
                           }});
  LinkFlow flow(Options(client), Context());
  ASSERT_FALSE(flow.BeginLink());
  const ordered_json waiting = page_.Event(1).second;
  EXPECT_EQ(waiting["phase"], "waiting");
  // The first poll would already be approved, so this holds only because the client sleeps, and
  // meets the gate, before it polls.
  EXPECT_TRUE(flow.Linking());

  ASSERT_FALSE(flow.BeginLink());
  ASSERT_FALSE(flow.BeginLink());
  // BeginLink sends the repeats from the calling thread, so events 2 and 3 exist before the gate
  // opens and the approval has to be event 4.
  EXPECT_EQ(page_.Event(2).second, waiting);
  EXPECT_EQ(page_.Event(3).second, waiting);
  EXPECT_EQ(svc.CodeRequests(), 1);

  {
    // The flag changes under the mutex the waiter holds while checking it, so the notification
    // cannot fall between its check and its sleep.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(page_.Event(4).second["phase"], "approved");
  // Repeating the state must not open the browser again.
  EXPECT_EQ(page_.Opened().size(), 1u);
}

TEST_F(LinkFlowTest, QuittingEndsAWaitingExchange) {
  FakeLinkService svc;
  // With a 5-second interval and a 600-second lifetime, about 120 polls fit, so a million pending
  // answers cannot run out and only the cancellation ends the exchange early.
  svc.SetFinal(1'000'000, 200, "{}");
  // Real waits: the exchange would poll for ten minutes.
  devicelink::Client client(svc.Base(), devicelink::DefaultMeta("1.0.0"));
  auto [run, quit] = Context().WithCancel();
  {
    LinkFlow flow(Options(client), run);
    ASSERT_FALSE(flow.BeginLink());
    EXPECT_EQ(page_.Event(1).second["phase"], "waiting");
    quit();
    // Cancellation is not a refusal, so the phase is expired. The linking flag was cleared before
    // this event, which makes the next check free of a race.
    EXPECT_EQ(page_.Event(2).second["phase"], "expired");
    EXPECT_FALSE(flow.Linking());
  }
  EXPECT_NE(Logs().find(R"(msg="device link: poll ended" err="context canceled")"), std::string::npos)
      << Logs();

  // Going away without a quit gives the exchange up as well.
  page_.Reset();
  {
    // No quit is called here: leaving the block runs the destructor, which cancels the flow's own
    // context and joins the thread. The test would stall here if it did not.
    LinkFlow flow(Options(client), Context());
    ASSERT_FALSE(flow.BeginLink());
    EXPECT_EQ(page_.Event(1).second["phase"], "waiting");
  }
  EXPECT_FALSE(fs::exists(devicelink::TokenPath()));
}

TEST_F(LinkFlowTest, UnlinkThenBeginStartsANewExchange) {
  tokens::DeviceToken old;
  old.device_id = "dev-old";
  old.refresh_token = "rt-old";
  // Stored before the flow exists, so the first BeginLink finds the PC already linked and makes no
  // request.
  ASSERT_FALSE(devicelink::StoreToken(old));
  FakeLinkService svc;
  auto client = Client(svc.Base());
  LinkFlow flow(Options(*client), Context());
  ASSERT_FALSE(flow.BeginLink());
  EXPECT_EQ(page_.Event(1).second, Approved("", kLinkPage, 0));
  EXPECT_EQ(svc.CodeRequests(), 0);

  ASSERT_FALSE(flow.UnlinkDevice());
  EXPECT_FALSE(fs::exists(devicelink::TokenPath()));
  // Without this reset LastLink would go on reporting an approved link after the credential is
  // gone.
  EXPECT_FALSE(flow.LastLink().has_value());
  EXPECT_NE(Logs().find(R"(level=INFO msg="device unlinked: DPAPI token wiped")"), std::string::npos);

  ASSERT_FALSE(flow.BeginLink());
  EXPECT_EQ(page_.Event(2).second["phase"], "waiting");
  EXPECT_EQ(page_.Event(3).second["phase"], "approved");
  // The count is 1 because only the second BeginLink reached the service.
  EXPECT_EQ(svc.CodeRequests(), 1);
  // The device id shows that the new credential was stored, not that the old one came back.
  EXPECT_EQ(devicelink::LoadToken()->device_id, "dev-77");
}

TEST_F(LinkFlowTest, OpenLinkPageOpensTheConfiguredAddress) {
  FakeLinkService svc;
  auto client = Client(svc.Base());
  LinkFlow flow(Options(*client), Context());
  ASSERT_FALSE(flow.OpenLinkPage());
  // No exchange has run, so the address can only come from the setting.
  EXPECT_EQ(page_.Opened(), std::vector<std::string>{kLinkPage});
  page_.FailOpens(Error("ui: not configured"));
  // Here the opener's error goes back to the caller, whereas during an exchange it is only logged.
  EXPECT_EQ(flow.OpenLinkPage().message(), "ui: not configured");

  LinkFlow::Options headless = Options(*client);
  // An empty function would throw when called; the flow checks for it first and returns an error
  // with the same text.
  headless.open_url = nullptr;
  LinkFlow without_window(std::move(headless), Context());
  EXPECT_EQ(without_window.OpenLinkPage().message(), "ui: not configured");
}

}  // namespace
}  // namespace hv::ui
