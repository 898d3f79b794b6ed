/*
 * Drives MojangClient end to end against a fake publisher on the loopback host, checking requests,
 * files and error texts. The fixture holds the server, a temporary directory and a frozen clock.
 * Clients are short-lived, so what carries over between calls within a test is the cache file, the
 * installed files and the server's hit counters. Many tests depend on that: they age the cache,
 * remove it or count requests to tell a cached answer from a fetched one.
 */
#include "install/mojang.h"

#include <gtest/gtest.h>

#include "fakepub/publishers.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::Publishers;
using fakepub::TempDir;
namespace fs = std::filesystem;

class MojangTest : public ::testing::Test {
 protected:
  // The four versions cover the client's branches: 1.21.5 and 1.20.1 name a Java major, 1.2.5 has
  // no server download, and 1.6.4 is given no major. 1.21.5 is also published as the latest
  // release.
  MojangTest() {
    Publishers::Version no_server = Publishers::MakeVersion("1.2.5", "");
    no_server.has_server = false;
    pub_.PublishMojang("1.21.5", {Publishers::MakeVersion("1.21.5", "jar of 1.21.5", 21),
                                  Publishers::MakeVersion("1.20.1", "jar of 1.20.1", 17), no_server,
                                  Publishers::MakeVersion("1.6.4", "old jar")});
  }

  MojangClient Client() {
    MojangClient c;
    c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    c.manifest_url = pub_.ManifestUrl();
    c.cache_dir = (tmp_ / "cache").string();
    // The publisher runs on the loopback host, which the built-in list would refuse, so the list
    // is replaced by that one host.
    c.allowed_hosts = {"127.0.0.1"};
    c.now = [this] { return now_; };
    return c;
  }

  fs::path CacheFile() const { return tmp_ / "cache" / kManifestCacheFile; }

  // A cache file last modified `age` before now.
  void WriteCache(const std::string& bytes, std::chrono::system_clock::duration age) {
    // The order matters: writing the file sets its modification time to the present, so the wanted
    // age has to be stamped afterwards.
    fakepub::WriteFile(CacheFile(), bytes);
    fs::last_write_time(CacheFile(), std::chrono::file_clock::from_sys(now_ - age));
  }

  // The version entry carries a URL on port 1 that these tests never request; the release string
  // alone shows which manifest was read.
  static std::string ManifestWithLatest(const std::string& latest) {
    return R"({"latest":{"release":")" + latest + R"("},"versions":[{"id":")" + latest +
           R"(","url":"http://127.0.0.1:1/x.json"}]})";
  }

  int ManifestRequests() { return pub_.Host().Hits(Publishers::kManifestPath); }

  Publishers pub_;
  TempDir tmp_;
  // Frozen once per test, so an age of exactly 6 h is exactly 6 h in CacheIsFresh, however slowly
  // the test runs. A file the client itself writes gets the real time, which lies close to now_
  // and so counts as fresh.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  Context ctx_;
};

TEST_F(MojangTest, ManifestCacheIsUsedWhileYoungerThanSixHours) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration age;
    bool valid_json;
    bool fetched;
  } cases[] = {
      {"5h59m", 5h + 59min, true, false},
      {"just under 6h", 6h - 1s, true, false},
      {"6h", 6h, true, true},
      {"three days", 72h, true, true},
      {"modified in the future", -2h, true, false},
      {"fresh but not JSON", 1min, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(c.valid_json ? ManifestWithLatest("cached") : "{not json", c.age);
    const int before = ManifestRequests();
    auto m = Client().Manifest(ctx_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(ManifestRequests() - before, c.fetched ? 1 : 0);
    // "cached" stands only in the file and "1.21.5" only in the published manifest, so the release
    // tells the source.
    EXPECT_EQ(m->latest.release, c.fetched ? "1.21.5" : "cached");
    if (c.fetched) {
      // The fetched bytes replace the cache exactly.
      EXPECT_EQ(fakepub::FileText(CacheFile()), pub_.manifest());
    }
  }
}

TEST_F(MojangTest, FirstFetchCreatesTheCache) {
  auto m = Client().Manifest(ctx_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->versions.size(), 4u);
  EXPECT_EQ(m->versions[1].id, "1.20.1");
  EXPECT_EQ(fakepub::FileText(CacheFile()), pub_.manifest());
  EXPECT_EQ(fakepub::ListDir(tmp_ / "cache"), std::vector<std::string>{kManifestCacheFile});
}

TEST_F(MojangTest, NetworkDownFallsBackToACacheOfAnyAge) {
  // Five days are 120 h, far over the limit, so the client tries the stopped server first and
  // reads the file only after that fails.
  WriteCache(ManifestWithLatest("stale"), 24h * 5);
  pub_.Host().Stop();
  auto m = Client().Manifest(ctx_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->latest.release, "stale");

  // Without a cache (or with one that does not parse) the fetch error shows.
  for (bool with_broken_cache : {false, true}) {
    SCOPED_TRACE(with_broken_cache);
    fs::remove(CacheFile());
    if (with_broken_cache) WriteCache("[1,", 24h);
    auto none = Client().Manifest(ctx_);
    ASSERT_FALSE(none.ok());
    // rfind with position 0 can match only at the start, so this tests a prefix; the rest depends
    // on the network error.
    EXPECT_EQ(none.error().message().rfind("install: fetch version manifest: ", 0), 0u)
        << none.error().message();
  }
}

TEST_F(MojangTest, FetchedManifestThatDoesNotParseFailsEvenWithACache) {
  // At 7 h the file is too old to be used directly, which forces the fetch. Because the request
  // itself succeeds, the offline fallback does not apply and the parse error is returned.
  WriteCache(ManifestWithLatest("stale"), 7h);
  pub_.Host().Serve(Publishers::kManifestPath, "{\"latest\": ");
  auto m = Client().Manifest(ctx_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("install: parse version manifest: ", 0), 0u) << m.error().message();
  EXPECT_EQ(fakepub::FileText(CacheFile()), ManifestWithLatest("stale"));
}

TEST_F(MojangTest, ManifestWithWrongTypesDoesNotParse) {
  pub_.Host().Serve(Publishers::kManifestPath, R"({"latest":{"release":5},"versions":[]})");
  MojangClient c = Client();
  c.cache_dir.clear();
  auto m = c.Manifest(ctx_);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("install: parse version manifest: ", 0), 0u) << m.error().message();
}

TEST_F(MojangTest, ResolveVersions) {
  // An empty want_err marks the cases that must succeed. The others show that the match is exact:
  // letter case is not folded, an empty name does not mean the latest release, and a trailing
  // space is not trimmed.
  struct Case {
    std::string version;
    std::string want_id;
    std::string want_err;
  } cases[] = {
      {"latest_release", "1.21.5", ""},
      {"1.20.1", "1.20.1", ""},
      {"LATEST_RELEASE", "", R"(install: version "LATEST_RELEASE" not found in version manifest)"},
      {"", "", R"(install: version "" not found in version manifest)"},
      {"1.20.1 ", "", R"(install: version "1.20.1 " not found in version manifest)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto v = Client().Resolve(ctx_, c.version);
    if (c.want_err.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(v->id, c.want_id);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.want_err);
    }
  }
  pub_.Host().Serve(Publishers::kManifestPath, R"({"latest":{},"versions":[{"id":"x"}]})");
  MojangClient c = Client();
  // The cases above left a fresh cache file in this test's directory; with it the new body would
  // never be requested.
  c.cache_dir.clear();
  auto v = c.Resolve(ctx_, "latest_release");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "install: manifest has no latest.release");
}

TEST_F(MojangTest, InstallServerVerifiesAndReuses) {
  const fs::path dir = tmp_ / "server";
  auto r = Client().InstallServer(ctx_, "latest_release", dir);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->jar, dir / "server.jar");
  EXPECT_EQ(r->java_major, 21);
  EXPECT_EQ(fakepub::FileText(r->jar), "jar of 1.21.5");
  EXPECT_EQ(fakepub::ListDir(dir), std::vector<std::string>{"server.jar"});

  // Again: the verified jar stays, the manifest comes from the cache.
  auto again = Client().InstallServerJar(ctx_, "1.21.5", dir);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Two installs but one jar request: "1.21.5" is what latest_release resolved to, so the second
  // install finds a file whose digest already matches.
  EXPECT_EQ(pub_.Host().Hits(Publishers::JarPath("1.21.5")), 1);
  EXPECT_EQ(ManifestRequests(), 1);

  // A version without javaVersion asks for no particular Java.
  auto old = Client().InstallServer(ctx_, "1.6.4", tmp_ / "old");
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(old->java_major, 0);
}

TEST_F(MojangTest, VersionWithoutServerDownload) {
  auto r = Client().InstallServer(ctx_, "1.2.5", tmp_ / "server");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: version 1.2.5 publishes no server download");
  // ServerInfoFor fails before the download starts, so the directory is not even created.
  EXPECT_FALSE(fs::exists(tmp_ / "server"));
}

TEST_F(MojangTest, BadJarsFailAndLeaveNothingBehind) {
  const std::string jar = "the real jar";
  const std::string sha1 = DigestHex(DigestAlgo::kSha1, jar);
  // "the real jar" is 12 bytes long, so the size case claims 13. Its digest is wrong as well, yet
  // the size message is the one expected. An empty digest is a mismatch and not a waiver, while a
  // size of 0 switches the size comparison off.
  struct Case {
    const char* name;
    std::optional<int64_t> size;
    std::optional<std::string> sha1;
    std::string want;  // "" = success
  } cases[] = {
      // The size is compared before the digest.
      {"size", int64_t(jar.size() + 1), std::string(40, '0'),
       "install: server jar size mismatch: got 12 bytes, manifest says 13"},
      {"digest", std::nullopt, std::string(40, 'a'),
       "install: server jar sha1 mismatch: got " + sha1 + ", manifest says " + std::string(40, 'a')},
      {"empty digest", std::nullopt, std::string(""),
       "install: server jar sha1 mismatch: got " + sha1 + ", manifest says "},
      {"size 0, digest decides", int64_t(0), std::nullopt, ""},
      {"digest in upper case", std::nullopt,
       [&] {
         std::string up = sha1;
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publishers::Version v = Publishers::MakeVersion("9.9", jar);
    v.claimed_size = c.size;
    v.claimed_sha1 = c.sha1;
    pub_.PublishMojang("9.9", {v});
    // Each case publishes 9.9 anew. The cache of the previous round would still be fresh, so it is
    // removed to make the client read the manifest just published.
    fs::remove_all(tmp_ / "cache");
    const fs::path dir = tmp_ / "server";
    fs::remove_all(dir);
    // An old jar with another digest cannot be reused, and its survival after a failure shows that
    // the target is replaced only once the download has been verified.
    fakepub::WriteFile(dir / "server.jar", "previous jar");
    auto r = Client().InstallServer(ctx_, "9.9", dir);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(fakepub::FileText(dir / "server.jar"), jar);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(fakepub::FileText(dir / "server.jar"), "previous jar");
    }
    EXPECT_EQ(fakepub::ListDir(dir), std::vector<std::string>{"server.jar"});
  }
}

TEST_F(MojangTest, JarStatusOtherThan200) {
  pub_.Host().Serve(Publishers::JarPath("1.20.1"), "gone", 404);
  auto r = Client().InstallServer(ctx_, "1.20.1", tmp_ / "server");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: download server jar: unexpected status 404");
  EXPECT_TRUE(fakepub::ListDir(tmp_ / "server").empty());
}

TEST_F(MojangTest, VersionDocumentFailures) {
  pub_.Host().Serve(Publishers::VersionPath("1.20.1"), "nope", 500);
  auto r = Client().InstallServer(ctx_, "1.20.1", tmp_ / "server");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: fetch version json for 1.20.1: unexpected status 500 for " +
                                     pub_.Host().Url(Publishers::VersionPath("1.20.1")));
  // The version document is not cached, so the second install requests it again and meets the new
  // body; a string for size fails ReadInt.
  pub_.Host().Serve(Publishers::VersionPath("1.20.1"), R"({"downloads":{"server":{"size":"big"}}})");
  r = Client().InstallServer(ctx_, "1.20.1", tmp_ / "server");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("install: parse version json for 1.20.1: ", 0), 0u)
      << r.error().message();
}

TEST_F(MojangTest, HostsOffTheListAreRefusedBeforeAnyRequest) {
  // The built-in list: the version document on the loopback host is refused
  // after the manifest, before the document is asked for.
  MojangClient builtin = Client();
  // Clearing the list makes the check fall back to MojangHosts(). The manifest on the loopback
  // host still loads, as its URL is not host-checked.
  builtin.allowed_hosts.clear();
  auto r = builtin.InstallServer(ctx_, "1.20.1", tmp_ / "server");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            R"(install: refusing download from non-Mojang host "127.0.0.1" (redistribution: prohibited))");
  EXPECT_EQ(pub_.Host().Hits(Publishers::VersionPath("1.20.1")), 0);

  // A jar named on another host: no request, no file.
  const int before = pub_.Host().Total();
  ServerDownload dl{pub_.Host().UrlVia("localhost", Publishers::JarPath("1.20.1")), std::string(40, '0'), 3};
  Error e = Client().DownloadServerJar(ctx_, dl, tmp_ / "server" / "server.jar");
  EXPECT_EQ(e.message(),
            R"(install: refusing download from non-Mojang host "localhost" (redistribution: prohibited))");
  EXPECT_EQ(pub_.Host().Total(), before);
  EXPECT_FALSE(fs::exists(tmp_ / "server"));
}

TEST_F(MojangTest, BuiltInHostList) {
  MojangClient d = MojangClient::Default("/tmp/c");
  EXPECT_EQ(d.manifest_url, "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json");
  EXPECT_EQ(d.cache_dir, "/tmp/c");
  ASSERT_TRUE(d.http);
  EXPECT_EQ(d.http->timeout(), 30s);
  EXPECT_EQ(d.allowed_hosts,
            (HostList{"piston-meta.mojang.com", "piston-data.mojang.com", "launcher.mojang.com"}));
  MojangClient empty;  // an empty list means the built-in one
  // The host is matched as a whole and without regard to letter case; port and scheme do not enter
  // into it. Neither a sub-domain of a listed host nor the parent mojang.com matches.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://piston-data.mojang.com/v1/objects/abc/server.jar", true},
      {"https://PISTON-META.mojang.com:8443/x.json", true},
      {"ftp://launcher.mojang.com/x", true},
      {"https://evil.piston-data.mojang.com/x", false},
      {"https://mojang.com/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(empty.CheckHost(c.url).ok(), c.ok);
  }
}

}  // namespace
}  // namespace hv::install
