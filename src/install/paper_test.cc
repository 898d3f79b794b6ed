/*
 * Drives the Paper client against a fake of the download service and checks which build it picks,
 * which requests it makes and what it leaves on disk. Tests publish version groups or builds to
 * the fake, then resolve or install through a client pointed at it. Jar contents differ from build
 * to build, so reading paper.jar back tells which one was chosen. The fake's request counts and
 * recorded User-Agent values show what was sent, and the last checks of the host test and the name
 * tests need no server at all.
 */
#include "install/paper.h"

#include <gtest/gtest.h>

#include "fakepub/flavours.h"
#include "install/publisher.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::FakeFill;
using fakepub::PaperBuildSpec;
using fakepub::TempDir;
namespace fs = std::filesystem;

class PaperTest : public ::testing::Test {
 protected:
  PaperClient Client() {
    PaperClient c;
    c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    c.api_base = fill_.Base() + "/";  // a trailing slash is dropped
    c.allowed_hosts = {"127.0.0.1", "localhost"};
    return c;
  }
  // Returns a path without creating it, so tests can check that a refused install made no
  // directory.
  fs::path Dir() const { return tmp_ / "server"; }

  FakeFill fill_;
  TempDir tmp_;
  Context ctx_;
};

TEST_F(PaperTest, ChoosesTheNewestRecommendedBuildElseTheNewestStableOne) {
  struct Case {
    const char* name;
    std::vector<PaperBuildSpec> builds;
    // Used twice: as the id of the expected build and, behind a "j", as the expected content of
    // the jar.
    int want;  // 0: no stable build
  } cases[] = {
      {"recommended beats newer stable",
       {{105, "ALPHA", "j105"},
        {104, "BETA", "j104"},
        {103, "STABLE", "j103"},
        {101, "RECOMMENDED", "j101"},
        {102, "STABLE", "j102"}},
       101},
      {"newest stable, whatever the listing order",
       {{10, "STABLE", "j10"}, {12, "STABLE", "j12"}, {13, "BETA", "j13"}, {11, "STABLE", "j11"}},
       12},
      {"channel words in any case, blanks around",
       {{7, " recommended ", "j7"}, {8, "Stable", "j8"}, {5, "RECOMMENDED", "j5"}},
       7},
      {"only alpha and beta", {{3, "ALPHA", "j3"}, {4, "BETA", "j4"}}, 0},
      {"the retired v2 word default is not a channel", {{9, "default", "j9"}}, 0},
  };
  // In the first case the ids fall as 105, 104, 103, 102, 101. The two unstable builds are passed
  // over, 103 is held as the newest stable one, and 101 wins for being recommended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the jar of the case before, which would otherwise hide a missing download or break
    // the check that no directory exists.
    fs::remove_all(Dir());
    fill_.PublishBuilds("1.21.4", c.builds);
    auto r = Client().InstallServer(ctx_, "1.21.4", Dir());
    if (c.want == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "install: paper has no stable build for 1.21.4");
      // With no build chosen the download is not reached, so not even the directory is created.
      EXPECT_FALSE(fs::exists(Dir()));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->version, "1.21.4");
    EXPECT_EQ(r->jar, Dir() / "paper.jar");
    EXPECT_EQ(fakepub::FileText(Dir() / "paper.jar"), "j" + std::to_string(c.want));
    // The jar must be the sole entry: no partial file may remain beside it.
    EXPECT_EQ(fakepub::ListDir(Dir()), std::vector<std::string>{"paper.jar"});
  }
}

TEST_F(PaperTest, LatestSkipsPreReleasesAndKeepsThePublishedOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::string want;  // empty: none
  } cases[] = {
      {"pre-release and release candidate skipped",
       {{"1.21", {"1.21.6-pre1", "1.21.6-rc1", "1.21.5", "1.21.4"}}, {"1.20", {"1.20.6"}}},
       "1.21.5"},
      // A sorted object would put "1.21" before "26.1"; the service's order wins.
      {"groups newest first as published", {{"26.1", {"26.1"}}, {"1.21", {"1.21.11"}}}, "26.1"},
      {"snapshots of a new group skipped",
       {{"26.2", {"26w14a", "26.2-snapshot-1"}}, {"26.1", {"26.1.2"}}},
       "26.1.2"},
      {"nothing but pre-releases", {{"1.22", {"1.22-pre3"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill_.PublishVersions(c.groups);
    // The three words must behave alike, the empty one included, both when a release exists and
    // when none does.
    for (const char* word : {"latest_release", "latest", ""}) {
      auto v = Client().ResolveVersion(ctx_, word);
      if (c.want.empty()) {
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().message(), "install: paper publishes no versions");
      } else {
        ASSERT_TRUE(v.ok()) << v.error().message();
        EXPECT_EQ(*v, c.want);
      }
    }
  }
  // An explicit version is taken as it is, without asking.
  const int before = fill_.Host().Hits("/v3/projects/paper");
  // The count was taken just before, because the loop above has already fetched this document
  // several times.
  auto v = Client().ResolveVersion(ctx_, "1.8.8");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "1.8.8");
  EXPECT_EQ(fill_.Host().Hits("/v3/projects/paper"), before);
}

TEST_F(PaperTest, EveryRequestNamesTheAgentAndAReinstallDownloadsNothing) {
  fill_.PublishVersions({{"1.21", {"1.21.5-pre2", "1.21.4"}}});
  fill_.PublishBuilds("1.21.4", {{40, "STABLE", "paper 40"}});
  // The fake refuses a client that does not say who it is.
  net::Client plain(net::ClientOptions{.timeout = 20s});
  auto anonymous = plain.Get(ctx_, fill_.Host().Url("/v3/projects/paper"));
  // A 403 is still a completed exchange: ok() is about the transfer, and the refusal shows in the
  // status.
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(anonymous->status, 403);

  auto r = Client().InstallServer(ctx_, "latest_release", Dir());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "1.21.4");
  EXPECT_EQ(fakepub::FileText(Dir() / "paper.jar"), "paper 40");
  const std::string jar = FakeFill::JarPath("1.21.4", 40);
  // One install touches three URLs, the project document, the builds document and the jar, and
  // each must carry the agent's name. The jar goes through different code from the two documents,
  // so it is checked as well.
  for (const std::string& path :
       {std::string("/v3/projects/paper"), std::string("/v3/projects/paper/versions/1.21.4/builds"), jar}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fill_.Host().UserAgent(path), AgentUserAgent());
  }
  EXPECT_EQ(AgentUserAgent().rfind("halvorn-agent/", 0), 0u);
  EXPECT_NE(AgentUserAgent().find("(+https://"), std::string::npos);

  // The builds document is read again to learn the digest. The jar on disk already matches it, so
  // the jar's count stays at 1.
  auto again = Client().InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(fill_.Host().Hits(jar), 1);
}

TEST_F(PaperTest, ABuildThatCannotBeVerifiedIsRefused) {
  // Build 30 is newer but lacks a digest, while 29 is complete. The error must name 30, which
  // shows that the client does not fall back to the older build.
  PaperBuildSpec no_sha{30, "STABLE", "jar 30"};
  no_sha.omit_sha256 = true;
  fill_.PublishBuilds("1.21.4", {no_sha, {29, "STABLE", "jar 29"}});
  auto r = Client().InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: paper build 30 for 1.21.4 carries no verifiable application jar");

  // An empty jar text ends in the same refusal, and being recommended does not excuse it.
  fill_.PublishBuilds("1.21.4", {{31, "RECOMMENDED", ""}});
  r = Client().InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: paper build 31 for 1.21.4 carries no verifiable application jar");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(PaperTest, ADigestMismatchLeavesNoFileAndKeepsTheOldJar) {
  PaperBuildSpec bad{50, "STABLE", "tampered"};
  // A well-formed digest of 64 characters that cannot match the content. The message must repeat
  // it as the service gave it, in capitals.
  bad.claimed_sha256 = std::string(64, 'A');
  fill_.PublishBuilds("1.21.4", {bad});
  auto r = Client().InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "install: paper jar sha256 mismatch: got " +
                                     DigestHex(DigestAlgo::kSha256, "tampered") + ", api says " +
                                     std::string(64, 'A'));
  EXPECT_TRUE(fakepub::ListDir(Dir()).empty());

  // The old jar does not match the published digest either, so the download is tried again. A
  // failed check must leave the old file as it was.
  fakepub::WriteFile(Dir() / "paper.jar", "old jar");
  r = Client().InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fakepub::ListDir(Dir()), std::vector<std::string>{"paper.jar"});
  EXPECT_EQ(fakepub::FileText(Dir() / "paper.jar"), "old jar");
}

TEST_F(PaperTest, HostsOffTheListAreRefusedAlsoOnRedirects) {
  fill_.PublishBuilds("1.21.4", {{60, "STABLE", "jar 60"}});
  // The jar's URL answers with a redirect to a host off the list.
  const std::string jar = FakeFill::JarPath("1.21.4", 60);
  // The first URL is on an allowed host, so the check before the request passes and the redirect
  // rule has to stop it.
  fill_.Host().Redirect(jar, fill_.Host().UrlVia("127.0.0.2", "/elsewhere.jar"));
  auto r = Client().InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_FALSE(r.ok());
  // Searched for within the message, because the download adds its own text around the cause.
  EXPECT_NE(r.error().message().find("install: refusing Paper download from non-PaperMC host \"127.0.0.2\""),
            std::string::npos)
      << r.error().message();
  EXPECT_TRUE(fakepub::ListDir(Dir()).empty());

  // A document naming a jar off the list: refused before any request for it.
  PaperClient only_api = Client();
  // Still admits the API, so the builds document is read, but not the host it names for the jar.
  only_api.allowed_hosts = {"127.0.0.1"};
  fill_.PublishBuilds("1.21.4", {{61, "STABLE", "jar 61"}});
  r = only_api.InstallServer(ctx_, "1.21.4", Dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "install: refusing Paper download from non-PaperMC host \"localhost\" (redistribution: prohibited)");
  // No hits: the jar's URL was refused before a request was sent to it.
  EXPECT_EQ(fill_.Host().Hits(FakeFill::JarPath("1.21.4", 61)), 0);

  // The built-in list holds the service's two hosts and nothing else.
  PaperClient builtin;
  // With no list set, the built-in one applies. CheckHost() sends nothing, so real host names can
  // be used here.
  EXPECT_TRUE(builtin.CheckHost("https://fill.papermc.io/v3/projects/paper").ok());
  EXPECT_TRUE(builtin.CheckHost("https://fill-data.papermc.io/v1/objects/ab/paper.jar").ok());
  // Sharing the papermc.io domain is not enough; the whole host name has to match.
  EXPECT_EQ(builtin.CheckHost("https://api.papermc.io/v2/projects/paper").message(),
            "install: refusing Paper download from non-PaperMC host \"api.papermc.io\" (redistribution: "
            "prohibited)");
}

TEST(PaperNamesTest, ReleaseVersionsAndPathSegments) {
  // The number of parts is free, so a single number counts as a release.
  for (const char* yes : {"1.21.4", "26.1", "1"}) EXPECT_TRUE(IsReleaseVersion(yes)) << yes;
  // Besides pre-releases and snapshots these cover the dot rules: doubled, leading and trailing
  // dots, and the empty id.
  for (const char* no : {"", "1.21.6-pre1", "1.21.6-rc1", "25w14a", "1..2", ".1", "1.", "26.1-snapshot-1"})
    EXPECT_FALSE(IsReleaseVersion(no)) << no;
  EXPECT_EQ(PathSegment("1.21.4"), "1.21.4");
  // The percent sign is escaped too, so text that already looks escaped is not read as an escape.
  EXPECT_EQ(PathSegment("a/b c?%"), "a%2Fb%20c%3F%25");
}

}  // namespace
}  // namespace hv::install
