/*
 * Checks the three host checks against tables and single URLs, comparing whole error messages so
 * that a change of wording fails as surely as a change of decision. Rows with a null error must
 * pass, and the others must give exactly the text shown. No network is involved: the hosts are
 * only parsed and compared.
 */
#include "install/hosts.h"

#include <gtest/gtest.h>

namespace hv::install {
namespace {

TEST(CheckHostAllowlist, Table) {
  const HostList allow = {"api.modrinth.com", "cdn.modrinth.com"};
  struct Case {
    const char* url;
    const char* error;  // nullptr: passes
  };
  // The three refused https hosts each resemble an allowed one: a sub-domain of it, its parent
  // domain, and a longer name that begins with it. Suffix or prefix matching would let some of
  // them through; whole-name comparison refuses all three.
  const Case cases[] = {
      {"https://api.modrinth.com/v2/version/x", nullptr},
      {"https://API.Modrinth.COM/v2", nullptr},              // letter case
      {"http://cdn.modrinth.com:8443/data/x.jar", nullptr},  // port ignored, http allowed
      {"HTTPS://cdn.modrinth.com/x", nullptr},
      {"https://evil.api.modrinth.com/x",
       R"(install: refusing modrinth api download from non-allowlisted host "evil.api.modrinth.com")"},
      {"https://modrinth.com/x",
       R"(install: refusing modrinth api download from non-allowlisted host "modrinth.com")"},
      {"https://api.modrinth.com.evil.test/x",
       R"(install: refusing modrinth api download from non-allowlisted host "api.modrinth.com.evil.test")"},
      {"ftp://api.modrinth.com/x",
       R"(install: refusing modrinth api download with non-http(s) scheme "ftp")"},
      {"api.modrinth.com/x", R"(install: refusing modrinth api download with non-http(s) scheme "")"},
      {"://api.modrinth.com",
       R"(install: bad modrinth api url "://api.modrinth.com": parse "://api.modrinth.com": missing protocol scheme)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Error e = CheckHostAllowlist(c.url, allow, "modrinth api");
    // The null case needs its own branch, because a null char pointer can't be compared with a
    // std::string.
    if (c.error == nullptr) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // An empty list refuses everything.
  EXPECT_EQ(CheckHostAllowlist("https://api.modrinth.com/", {}, "modpack file").message(),
            R"(install: refusing modpack file download from non-allowlisted host "api.modrinth.com")");
}

TEST(CheckAllowedHost, NativeRule) {
  const HostList allow = {"downloads.example.org"};
  EXPECT_EQ(CheckAllowedHost(nullptr, allow).message(), "install: native_download: nil url");
  // The mixed-case host and the explicit port 21 must not matter either. The check takes a pointer
  // into this result, so the result has to outlive the call.
  auto ok = net::ParseUrl("ftp://Downloads.Example.org:21/a.tar.gz");  // scheme not looked at
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(CheckAllowedHost(&*ok, allow).ok());
  auto bad = net::ParseUrl("https://mirror.example.org/a.tar.gz");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(CheckAllowedHost(&*bad, allow).message(),
            R"(install: native_download: refusing download from non-allowlisted host "mirror.example.org")");
  // The brackets belong to the URL syntax and not to the host: "[::1]:8080" yields "::1", which is
  // how the list has to spell it.
  auto v6 = net::ParseUrl("http://[::1]:8080/x");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(CheckAllowedHost(&*v6, {"::1"}).ok());
}

TEST(CheckClientHost, BuiltInListWhenNoneConfigured) {
  // One built-in list serves every publisher here, since the HostCheck value selects only the
  // wording of an error and has no part in the decision.
  const HostList builtin = {"piston-data.example.net", "launcher.example.net"};
  struct Case {
    const char* url;
    // Empty selects the built-in list; anything else is used in its place.
    HostList configured;
    HostCheck which;
    const char* error;
  };
  // The third and fourth rows are a pair: with only the mirror configured, the mirror passes and
  // the built-in piston-data host is refused. The two "://x" rows fail in parsing, before a list
  // is consulted, and show that Steam has its own prefix while Paper uses the general one.
  const Case cases[] = {
      {"https://PISTON-DATA.example.net/v1/server.jar", {}, HostCheck::kMojang, nullptr},
      {"ftp://launcher.example.net/x", {}, HostCheck::kMojang, nullptr},  // no scheme check here
      {"https://mirror.example.net/x", {"mirror.example.net"}, HostCheck::kMojang, nullptr},
      {"https://piston-data.example.net/x",
       {"mirror.example.net"},
       HostCheck::kMojang,
       R"(install: refusing download from non-Mojang host "piston-data.example.net" (redistribution: prohibited))"},
      {"https://cdn.piston-data.example.net/x",
       {},
       HostCheck::kMojang,
       R"(install: refusing download from non-Mojang host "cdn.piston-data.example.net" (redistribution: prohibited))"},
      {"https://x.test/p",
       {},
       HostCheck::kPaper,
       R"(install: refusing Paper download from non-PaperMC host "x.test" (redistribution: prohibited))"},
      {"https://x.test/f",
       {},
       HostCheck::kFabric,
       R"(install: refusing Fabric download from non-Fabric host "x.test" (redistribution: prohibited))"},
      {"https://x.test/s",
       {},
       HostCheck::kSteam,
       R"(install: refusing steamcmd bootstrap from non-Valve host "x.test")"},
      {"://x", {}, HostCheck::kPaper, R"(install: bad url "://x": parse "://x": missing protocol scheme)"},
      {"://x",
       {},
       HostCheck::kSteam,
       R"(install: bad steamcmd url "://x": parse "://x": missing protocol scheme)"},
  };
  for (const Case& c : cases) {
    // Names the URL in a failure, as all rows share the same assertions.
    SCOPED_TRACE(c.url);
    Error e = CheckClientHost(c.url, c.configured, builtin, c.which);
    if (c.error == nullptr) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace hv::install
