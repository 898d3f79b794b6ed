#include "sentry/dsn.h"

#include <gtest/gtest.h>

namespace hv::sentry {
namespace {

TEST(ParseDsn, Valid) {
  struct Case {
    std::string dsn, url, key;
  } cases[] = {
      {"https://abc123@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc123"},
      {"http://k@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "k"},
      {"https://k@host.example/sentry/relay/5/", "https://host.example/sentry/relay/api/5/envelope/", "k"},
      {"HTTPS://k:legacy-secret@host/9", "https://host/api/9/envelope/", "k"},
      {"http://k@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDsn(c.dsn);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->EnvelopeUrl(), c.url);
    EXPECT_EQ(d->public_key, c.key);
  }
}

TEST(ParseDsn, AuthHeader) {
  auto d = ParseDsn("https://abc123@host/42");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->AuthHeader("0.1.0-beta.2"),
            "Sentry sentry_version=7, sentry_key=abc123, sentry_client=hv-agent/0.1.0-beta.2");
}

TEST(ParseDsn, Invalid) {
  struct Case {
    std::string dsn, reason;
  } cases[] = {
      {"not a dsn", "missing scheme"},
      {"ftp://k@host/1", "unsupported scheme"},
      {"https://host/1", "missing public key"},
      {"https://@host/1", "missing public key"},
      {"https://k@/1", "missing host"},
      {"https://k@host", "missing project id"},
      {"https://k@host/", "missing project id"},
      {"https://k@host:0/1", "invalid port"},
      {"https://k@host:http/1", "invalid port"},
      {"https://k@ho st/1", "invalid host"},
      {"https://k@host/1?x=y", "query or fragment"},
      {"https://k\r\nX-Evil: 1@host/1", "malformed public key"},
      {"https://k@host/a%2f/1", "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = ParseDsn(c.dsn);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message().find("invalid DSN: " + c.reason), std::string::npos) << d.error().message();
  }
}

}  // namespace
}  // namespace hv::sentry
