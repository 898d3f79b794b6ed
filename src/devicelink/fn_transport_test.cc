/*
 * Runs the transport against a loopback HTTP server that records what arrives, and checks the body
 * rewrites directly. The fixture's handler answers by path, with canned replies for the two
 * function paths and plain text for others. The fixture tests send requests through the transport
 * and then compare the recorded paths, bodies and headers in order of arrival.
 */
#include "devicelink/fn_transport.h"

#include <gtest/gtest.h>

#include <mutex>

#include "devicelink/devicelink.h"
#include "support/loopback_server.h"

namespace hv::devicelink {
namespace {

struct Seen {
  std::string path;
  std::string body;
  httplib::Headers headers;
};

class FnTransport : public ::testing::Test {
 protected:
  FnTransport() {
    // The server runs this handler while the test thread may read the list, so both sides take
    // mu_.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.body, req.headers});
      if (req.path == "/functions/v1/device-code") {
        res.set_content(R"({"user_code":"WXYZ-2345","device_code":"dc","interval":5,"expires_in":600})",
                        "application/json");
      } else if (req.path == "/functions/v1/device-token") {
        res.status = 400;
        res.set_content(R"({"error":"access_denied"})", "application/json");
      } else {
        res.set_content("plain", "text/plain");
      }
    };
    srv_.Server().Post(".*", record);
    srv_.Server().Get(".*", record);
    srv_.Start();
  }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // srv_ is declared last and therefore destroyed first, while the mutex and list its handlers use
  // still exist.
  std::mutex mu_;
  std::vector<Seen> seen_;
  testing::LoopbackServer srv_;
};

TEST_F(FnTransport, LinkRequestsReachTheFunctions) {
  // The trailing slashes must all go, or the recorded paths would not equal
  // "/functions/v1/device-code".
  auto transport = std::make_shared<SupabaseFnTransport>(srv_.Url("/functions/v1///"), "anon-key-1");
  EXPECT_EQ(transport->fn_base(), srv_.Url("/functions/v1"));
  Client client("https://api.example.invalid", AgentMeta{"pc", "Linux", "9.9"});
  client.SetTransport(transport);

  auto code = client.RequestCode(Context());
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(code->user_code, "WXYZ-2345");
  // The canned 400 reply has to pass back through the transport for the client to turn
  // access_denied into kErrAccessDenied.
  auto poll = client.PollOnce(Context(), "dc");
  EXPECT_TRUE(poll.error().Is(kErrAccessDenied));

  auto s = Requests();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/functions/v1/device-code");
  EXPECT_EQ(s[0].body, R"({"agent_version":"9.9","hostname":"pc","os":"Linux"})");
  EXPECT_EQ(s[1].path, "/functions/v1/device-token");
  EXPECT_EQ(s[1].body, R"({"device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  for (const Seen& one : s) {
    SCOPED_TRACE(one.path);
    EXPECT_EQ(one.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(one.headers.find("apikey")->second, "anon-key-1");
    EXPECT_EQ(one.headers.find("Authorization")->second, "Bearer anon-key-1");
  }
}

TEST_F(FnTransport, IncomingHeadersAreNotCarriedAndOtherPathsPassThrough) {
  SupabaseFnTransport transport(srv_.Url("/functions/v1"), "k");
  net::Request req;
  req.method = "POST";
  // Prefix and query check that matching uses the end of the path alone. The .invalid host cannot
  // resolve, so a 200 has to come from the loopback server.
  req.url = "https://api.example.invalid/prefix/v1/device/code?x=1";
  req.headers.Set("X-Secret", "do-not-forward");
  req.headers.Set("Authorization", "Bearer user");
  req.body = R"({"os_version":"Linux","zeta":1,"alpha":{"b":2,"a":1}})";
  net::Response head;
  net::BodySink sink;
  sink.on_head = [&](const net::Response& r) {
    head = r;
    return Error();
  };
  ASSERT_TRUE(transport.RoundTrip(Context(), req, sink).ok());
  EXPECT_EQ(head.status, 200);

  net::Request other;
  other.method = "GET";
  // This path matches neither suffix, so the request must arrive with its own header and without
  // an apikey.
  other.url = srv_.Url("/v1/something/else");
  other.headers.Set("X-Own", "kept");
  ASSERT_TRUE(transport.RoundTrip(Context(), other, {}).ok());

  auto s = Requests();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].body, R"({"alpha":{"a":1,"b":2},"os":"Linux","zeta":1})");
  EXPECT_EQ(s[0].headers.count("X-Secret"), 0u);
  EXPECT_EQ(s[0].headers.find("Authorization")->second, "Bearer k");
  EXPECT_EQ(s[1].path, "/v1/something/else");
  EXPECT_EQ(s[1].headers.find("X-Own")->second, "kept");
  EXPECT_EQ(s[1].headers.count("apikey"), 0u);
}

TEST(FnRewrite, BodiesThatAreNotObjectsFail) {
  // The first two bodies parse but are not objects; the last two do not parse.
  for (const char* body : {"[1,2]", "\"text\"", "{broken", ""}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(RewriteCodeBody(body).ok());
    EXPECT_FALSE(RewriteTokenBody(body).ok());
  }
  // Without os_version nothing is renamed, and an existing grant_type is replaced rather than
  // kept.
  EXPECT_EQ(*RewriteCodeBody(R"({"hostname":"h"})"), R"({"hostname":"h"})");
  EXPECT_EQ(*RewriteTokenBody(R"({"grant_type":"x","device_code":"d"})"),
            R"({"device_code":"d","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

}  // namespace
}  // namespace hv::devicelink
