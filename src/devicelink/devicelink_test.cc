#include "devicelink/devicelink.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/loopback_server.h"

namespace hv::devicelink {
namespace {

using namespace std::chrono_literals;

// The link API on loopback: answers come from a script, requests are kept.
class FakeLinkService {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  struct Seen {
    std::string path;
    std::string content_type;
    std::string body;
  };

  // The handlers are registered before Start, so the server has them from its first request.
  FakeLinkService() {
    for (const char* path : {"/v1/device/code", "/v1/device/token"}) {
      srv_.Server().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
        // Handlers run on the server's threads while the test thread reads the records.
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
        auto& script = req.path == "/v1/device/code" ? code_ : token_;
        // An unscripted endpoint answers 500. The last answer of a script is never removed, so a
        // single entry repeats for as long as the client polls.
        Answer a = script.empty() ? Answer{500, "{}"} : script.front();
        if (script.size() > 1) script.pop_front();
        res.status = a.status;
        if (a.status == 302) res.set_header("Location", "/elsewhere");
        res.set_content(a.body, "application/json");
      });
    }
    // The target of the scripted redirect; its counter shows whether the client followed it.
    srv_.Server().Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++elsewhere_;
      res.set_content("{}", "application/json");
    });
    srv_.Start();
  }

  void ScriptCode(std::deque<Answer> a) { code_ = std::move(a); }
  void ScriptToken(std::deque<Answer> a) { token_ = std::move(a); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts in the copy made by Requests, which takes the lock itself; locking mu_ here as well
  // would deadlock.
  int Polls() {
    int n = 0;
    for (const auto& s : Requests()) n += s.path == "/v1/device/token";
    return n;
  }
  int Elsewhere() {
    std::lock_guard lock(mu_);
    return elsewhere_;
  }
  std::string Base() const { return srv_.Base(); }

 private:
  std::mutex mu_;
  std::deque<Answer> code_, token_;
  std::vector<Seen> seen_;
  int elsewhere_ = 0;
  // Declared last and so destroyed first, while the members its handlers use still exist.
  testing::LoopbackServer srv_;
};

// A clock that jumps forward on every sleep and remembers the waits.
struct FakeClock {
  // Any start will do, since PollToken only compares times from this same clock.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::chrono::seconds> waits;
  std::function<void()> on_sleep;

  // The functions capture `this`, so the FakeClock must stay in place and outlive the client that
  // uses them.
  PollClock Make() {
    return PollClock{
        .now = [this] { return now; },
        .sleep = [this](const Context& ctx, std::chrono::nanoseconds d) -> Error {
          waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
          // Runs before the context is checked, so a test can cancel in the middle of a wait. Such
          // a wait is recorded but does not move the clock.
          if (on_sleep) on_sleep();
          if (ctx.done()) return ctx.err();
          now += d;
          return {};
        },
    };
  }
};

// The unknown key "extra" must be ignored.
const char* const kGranted = R"({"device_id":"dev-9","refresh_token":"rt-9","scopes":["agent"],"extra":1})";

class LinkClient : public ::testing::Test {
 protected:
  LinkClient() : client_(fake_.Base(), AgentMeta{"pc-1", "Linux", "1.2.3"}) {
    client_.SetPollClock(clock_.Make());
  }

  CodeResponse Code(int64_t interval, int64_t expires_in) {
    return CodeResponse{"ABCD-EFGH", "dc-1", "", interval, expires_in};
  }

  // The order matters: fake_ has to exist before client_ asks for its address, and clock_ must
  // outlive the client that calls it.
  FakeLinkService fake_;
  FakeClock clock_;
  Client client_;
};

TEST_F(LinkClient, RequestCodeSendsMetaAndDecodes) {
  fake_.ScriptCode(
      {{200, R"({"user_code":"ABCD-EFGH","device_code":"dc-1","verification_uri":"https://x/link",)"
             R"("interval":7,"expires_in":900,"other":true})"}});
  auto code = client_.RequestCode(Context());
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(code->user_code, "ABCD-EFGH");
  EXPECT_EQ(code->device_code, "dc-1");
  EXPECT_EQ(code->verification_uri, "https://x/link");
  EXPECT_EQ(code->interval_s, 7);
  EXPECT_EQ(code->expires_in_s, 900);
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // An exact text match, so the order of the keys is pinned too.
  EXPECT_EQ(seen[0].body, R"({"hostname":"pc-1","os_version":"Linux","agent_version":"1.2.3"})");
}

// Only status 200 counts as success. Rows are matched by prefix because the rest of some messages
// comes from the JSON or HTTP library; the prefix tells whether the request or the decoding
// failed.
TEST_F(LinkClient, RequestCodeFailures) {
  struct Case {
    const char* name;
    FakeLinkService::Answer answer;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"201 is not success",
       {201, R"({"user_code":"x"})"},
       "devicelink: request code: unexpected status 201"},
      {"500", {500, "oops"}, "devicelink: request code: unexpected status 500"},
      {"bad JSON", {200, "{"}, "devicelink: decode code response: "},
      {"wrong type", {200, R"({"interval":"5"})"}, "devicelink: decode code response: "},
      {"oversized body", {200, std::string(kMaxBodyBytes + 10, ' ')}, "devicelink: decode code response: "},
      {"redirect not followed", {302, ""}, "devicelink: request code: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ScriptCode({c.answer});
    auto r = client_.RequestCode(Context());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
  EXPECT_EQ(fake_.Elsewhere(), 0);
  // Nothing is expected to listen on this port, so the request fails without any status.
  Client down("http://127.0.0.1:1", DefaultMeta("v"));
  auto r = down.RequestCode(Context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("devicelink: request code: ", 0), 0u);
}

// Pending answers arrive with three different statuses, and each must lead to another poll.
TEST_F(LinkClient, PollingRulesAndSlowDownSteps) {
  fake_.ScriptToken({{400, R"({"error":"authorization_pending"})"},
                     {428, R"({"error":"authorization_pending"})"},
                     {500, R"({"error":"authorization_pending"})"},
                     {400, R"({"error":"slow_down"})"},
                     {400, R"({"error":"slow_down"})"},
                     {200, kGranted}});
  auto token = client_.PollToken(Context(), Code(0, 600));
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->device_id, "dev-9");
  EXPECT_EQ(token->refresh_token, "rt-9");
  EXPECT_EQ(token->scopes, std::vector<std::string>{"agent"});
  // An interval of 0 starts at 5 s. Three pending answers leave it there, so the first four waits
  // are 5 s; the fourth and fifth answers are slow_down and stretch the next waits to 10 s and 15
  // s.
  EXPECT_EQ(clock_.waits, (std::vector<std::chrono::seconds>{5s, 5s, 5s, 5s, 10s, 15s}));
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].body, R"({"device_code":"dc-1"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
}

TEST_F(LinkClient, PollErrorsEndAtOnce) {
  struct Case {
    const char* name;
    FakeLinkService::Answer answer;
    // The empty error marks rows that have no sentinel; the identity check is skipped for them.
    Error sentinel;
    std::string text;
  };
  const Case cases[] = {
      {"denied", {403, R"({"error":"access_denied"})"}, kErrAccessDenied, "devicelink: access_denied"},
      {"expired by the service",
       {400, R"({"error":"expired_token"})"},
       kErrExpiredToken,
       "devicelink: expired_token"},
      {"not JSON", {500, "<html>"}, Error(), R"(devicelink: poll token: unexpected status 500 (error=""))"},
      {"unknown word",
       {400, R"({"error":"nope"})"},
       Error(),
       R"(devicelink: poll token: unexpected status 400 (error="nope"))"},
      {"bad token answer", {200, R"({"scopes":"agent"})"}, Error(), "devicelink: decode token response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.waits.clear();
    fake_.ScriptToken({c.answer});
    auto r = client_.PollToken(Context(), Code(3, 600));
    ASSERT_FALSE(r.ok());
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(c.sentinel));
    }
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    // One wait means one poll: none of these answers is retried.
    EXPECT_EQ(clock_.waits.size(), 1u);
  }
}

TEST_F(LinkClient, LocalDeadlineAndNegativeLifetime) {
  fake_.ScriptToken({{400, R"({"error":"authorization_pending"})"}});
  auto r = client_.PollToken(Context(), Code(5, 12));
  EXPECT_TRUE(r.error().Is(kErrExpiredToken));
  // The deadline is looked at before each wait: polls at 5, 10 and 15 s.
  EXPECT_EQ(fake_.Polls(), 3);

  // However far gone, without a single poll (and no overflow on the way).
  for (int64_t gone : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    auto neg = client_.PollToken(Context(), Code(5, gone));
    EXPECT_TRUE(neg.error().Is(kErrExpiredToken));
    EXPECT_EQ(fake_.Polls(), 3);
  }
}

TEST_F(LinkClient, NumbersFromTheServiceAreKeptInRange) {
  EXPECT_EQ(StartInterval(0), 5s);
  EXPECT_EQ(StartInterval(-3), 5s);
  EXPECT_EQ(StartInterval(1), 1s);
  EXPECT_EQ(StartInterval(86400), 600s);
  EXPECT_EQ(CodeLifetime(600), 600s);
  EXPECT_EQ(CodeLifetime(3600), 3600s);
  EXPECT_EQ(CodeLifetime(1'000'000), 3600s);
  EXPECT_EQ(CodeLifetime(std::numeric_limits<int64_t>::max()), 3600s);
  EXPECT_EQ(CodeLifetime(-5), -5s);
  EXPECT_EQ(CodeLifetime(std::numeric_limits<int64_t>::min()), -3600s);

  // Slow-down steps stop at ten minutes; the lifetime is cut to an hour.
  fake_.ScriptToken({{400, R"({"error":"slow_down"})"}});
  auto r = client_.PollToken(Context(), Code(590, 1'000'000));
  EXPECT_TRUE(r.error().Is(kErrExpiredToken));
  ASSERT_GE(clock_.waits.size(), 3u);
  EXPECT_EQ(clock_.waits[0], 590s);
  EXPECT_EQ(clock_.waits[1], 595s);
  EXPECT_EQ(clock_.waits[2], 600s);
  EXPECT_EQ(clock_.waits.back(), 600s);
  std::chrono::seconds total{0};
  for (auto w : clock_.waits) total += w;
  EXPECT_LE(total, 3600s + 600s);
}

TEST_F(LinkClient, CancelDuringWaitReturnsTheCancellation) {
  auto [ctx, cancel] = Context().WithCancel();
  // Cancels during the first wait, before any request is sent.
  clock_.on_sleep = cancel;
  auto r = client_.PollToken(ctx, Code(5, 600));
  EXPECT_TRUE(r.error().Is(kErrCanceled));
  EXPECT_FALSE(r.error().Is(kErrExpiredToken));
  EXPECT_EQ(fake_.Polls(), 0);
}

// The client passes an empty device_id on as it came, so the check is up to the caller. Without
// "scopes" in the answer the field stays unset.
TEST_F(LinkClient, EmptyDeviceIdIsReturnedByThePoll) {
  fake_.ScriptToken({{200, R"({"device_id":"","refresh_token":"rt"})"}});
  auto r = client_.PollToken(Context(), Code(1, 60));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_id, "");
  EXPECT_FALSE(r->scopes.has_value());
}

}  // namespace
}  // namespace hv::devicelink
