#include "sentry/event.h"

#include <gtest/gtest.h>

#include "sentry/sentry.h"
#include "support/secret_samples.h"

namespace hv::sentry {
namespace {

using testing::kHashLike;
using testing::kJwtLike;

Event SecretEvent() {
  Event e;
  e.message = "download " + kHashLike + " failed";
  e.exceptions.push_back({"std::runtime_error", "Authorization: Bearer s3cr3t-value rejected", "", true});
  e.exceptions.push_back({"hv::Error", "token " + kJwtLike, "", true});
  Breadcrumb b;
  b.message = "enter code WDJB-MJHT on the site";
  b.data = {{"code", "WDJB-MJHT"}};
  e.breadcrumbs.push_back(b);
  e.server_name = "gaming-pc";
  e.request = Request{"POST", "https://api.example/link?code=WDJB-MJHT", "code=WDJB-MJHT", {{"Cookie", "x"}}};
  e.tags = {{"build", kHashLike}};
  e.extra = {{"digest", kHashLike}};
  e.user = User{"u-1", "alex", "", ""};
  return e;
}

TEST(RedactTokens, ScrubsTextsAndDropsMachineAndRequest) {
  Event e = SecretEvent();
  EXPECT_EQ(RedactTokens(&e, Hint{}), &e);  // in place

  EXPECT_EQ(e.message, "download [redacted] failed");
  ASSERT_EQ(e.exceptions.size(), 2u);
  EXPECT_EQ(e.exceptions[0].value, "Authorization: [redacted] rejected");
  EXPECT_EQ(e.exceptions[1].value, "token [redacted]");
  ASSERT_EQ(e.breadcrumbs.size(), 1u);
  EXPECT_EQ(e.breadcrumbs[0].message, "enter code [redacted] on the site");
  EXPECT_EQ(e.server_name, "");
  EXPECT_FALSE(e.request.has_value());

  // Left as they are.
  EXPECT_EQ(e.exceptions[0].type, "std::runtime_error");
  EXPECT_EQ(e.breadcrumbs[0].data["code"], "WDJB-MJHT");
  EXPECT_EQ(e.tags["build"], kHashLike);
  EXPECT_EQ(e.extra["digest"], kHashLike);
  ASSERT_TRUE(e.user.has_value());
  EXPECT_EQ(e.user->username, "alex");
}

TEST(RedactTokens, NullEventStaysNull) { EXPECT_EQ(RedactTokens(nullptr, Hint{}), nullptr); }

TEST(EventJson, CarriesTheSentryFields) {
  Event e = SecretEvent();
  e.event_id = NewEventId();
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1781600431));
  e.level = "fatal";
  e.release = "hv-agent@1.0.0";
  e.environment = "production";
  e.exceptions[0].mechanism = "signalhandler";
  e.exceptions[0].handled = false;
  auto j = ToJson(e, "1.0.0");

  EXPECT_EQ(j["event_id"], e.event_id);
  EXPECT_EQ(j["timestamp"], "2026-06-16T09:00:31Z");
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["platform"], "native");
  EXPECT_EQ(j["release"], "hv-agent@1.0.0");
  EXPECT_EQ(j["environment"], "production");
  EXPECT_EQ(j["server_name"], "gaming-pc");
  EXPECT_EQ(j["message"], e.message);
  EXPECT_EQ(j["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(j["exception"]["values"][0]["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(j["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_FALSE(j["exception"]["values"][1].contains("mechanism"));
  EXPECT_EQ(j["breadcrumbs"]["values"][0]["message"], e.breadcrumbs[0].message);
  EXPECT_EQ(j["breadcrumbs"]["values"][0]["data"]["code"], "WDJB-MJHT");
  EXPECT_EQ(j["request"]["method"], "POST");
  EXPECT_EQ(j["tags"]["build"], kHashLike);
  EXPECT_EQ(j["user"]["id"], "u-1");
  EXPECT_FALSE(j["user"].contains("email"));
  EXPECT_EQ(j["sdk"]["version"], "1.0.0");

  // A scrubbed event leaves the server name and the request out entirely.
  RedactTokens(&e, Hint{});
  auto scrubbed = ToJson(e, "1.0.0");
  EXPECT_FALSE(scrubbed.contains("server_name"));
  EXPECT_FALSE(scrubbed.contains("request"));
}

TEST(EventJson, IdsAreFreshHex) {
  std::string a = NewEventId(), b = NewEventId();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace hv::sentry
