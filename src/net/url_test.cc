/*
 * Table-driven checks of ParseUrl and ResolveUrl, covering accepted texts, malformed ones and
 * references resolved against a fixed base. Each loop tags its case with SCOPED_TRACE, so a
 * failure names the input. An ASSERT ends the whole test at the first bad case, while an EXPECT
 * lets the loop go on.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace hv::net {
namespace {

// The first two rows fix the case rules: "HTTP" is lowered, but "Example.COM" comes back as
// written. User and password appear in neither host nor port.
TEST(ParseUrl, Parts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://Example.COM/x?y=1", "https", "Example.COM", ""},
      {"HTTP://example.com:8080/a", "http", "example.com", "8080"},
      {"http://user:pw@example.com:1/", "http", "example.com", "1"},
      {"https://[::1]:443/p", "https", "::1", "443"},
      {"ftp://files.example.com/a.zip", "ftp", "files.example.com", ""},
      {"//cdn.example.com/x", "", "cdn.example.com", ""},
      {"example.com/x", "", "", ""},  // a bare path
      {"mailto:someone@example.com", "mailto", "", ""},
      {"http:example.com", "http", "", ""},  // opaque: no authority
      {"1http://example.com", "", "", ""},   // a scheme cannot start with a digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    // Must come before the "->" uses below, which need a successful result.
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hostname(), c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

TEST(ParseUrl, Malformed) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A null message marks reasons worded by libcurl, which may differ between its releases.
  const Case cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://exa\nmple.com/",
       "parse \"http://exa\\nmple.com/\": net/url: invalid control character in URL"},
      {"http://[::1/x", nullptr},
      {"http://host:port/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_FALSE(u.ok());
    if (c.message) {
      EXPECT_EQ(u.error().message(), c.message);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(u.error().message().rfind("parse ", 0), 0u) << u.error().message();
    }
  }
}

TEST(ResolveUrl, AbsoluteAndRelative) {
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"/b/c", "http://h:1/b/c"},
      {"c", "http://h:1/a/c"},
      {"../z?q=1", "http://h:1/z?q=1"},
      {"https://other.example/x", "https://other.example/x"},
      {"//cdn.example/y", "http://cdn.example/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The base's last segment "b" is dropped for relative refs: "../z?q=1" climbs from "/a/" to
    // "/z?q=1".
    auto r = ResolveUrl("http://h:1/a/b", c.ref);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace hv::net
