/*
 * Runs FabricClient against a fake meta service on loopback and a temporary server directory. The
 * fixture publishes default version lists, and each test then replaces lists, launchers or
 * responses before calling the client. Besides results and error texts, the tests compare request
 * counts and directory listings, which shows what was not fetched and what was not left behind.
 */
#include "install/fabric.h"

#include <gtest/gtest.h>

#include "fakepub/flavours.h"

namespace hv::install {
namespace {

using namespace std::chrono_literals;
using fakepub::FakeFabricMeta;
using fakepub::TempDir;
namespace fs = std::filesystem;

class FabricTest : public ::testing::Test {
 protected:
  FabricTest() {
    // Games and loaders start with an unstable entry, so code that simply took the first one would
    // pick 25w14a or 0.17.0-beta.1 and fail the install test.
    meta_.PublishGames({{"25w14a", false}, {"1.21.5", true}, {"1.21.4", true}});
    meta_.PublishLoaders({{"0.17.0-beta.1", false}, {"0.16.14", true}, {"0.16.13", true}});
    meta_.PublishInstallers({{"1.1.0", true}, {"1.0.3", true}});
  }

  FabricClient Client() {
    FabricClient c;
    c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    // The extra slash makes every request depend on the client trimming its base URL.
    c.meta_base = meta_.Base() + "/";
    // The built-in list holds just the real meta host, so the fake one has to be allowed
    // explicitly.
    c.allowed_hosts = {"127.0.0.1"};
    return c;
  }
  fs::path Dir() const { return tmp_ / "server"; }

  FakeFabricMeta meta_;
  TempDir tmp_;
  Context ctx_;
};

TEST_F(FabricTest, InstallsTheLauncherOfTheNewestStableLoaderAndInstaller) {
  const std::string jar = fakepub::SmallJar("fabric 1.21.5");
  meta_.PublishLauncher("1.21.5", "0.16.14", "1.1.0", jar);
  auto r = Client().InstallServer(ctx_, "latest_release", Dir());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "1.21.5");
  EXPECT_EQ(r->jar, Dir() / "fabric-server-launch.jar");
  EXPECT_EQ(fakepub::FileText(r->jar), jar);
  // The listing must hold the jar alone, which also proves that no partial download stays beside
  // it.
  EXPECT_EQ(fakepub::ListDir(Dir()), std::vector<std::string>{"fabric-server-launch.jar"});

  // An explicit game version asks no game list; the launcher is fetched again.
  meta_.PublishLauncher("1.20.1", "0.16.14", "1.1.0", fakepub::SmallJar("fabric 1.20.1"));
  // The count is taken after the first install, which did read the game list; an equal count
  // afterwards proves the explicit version skipped it.
  const int games = meta_.Host().Hits("/v2/versions/game");
  r = Client().InstallServer(ctx_, "1.20.1", Dir());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(meta_.Host().Hits("/v2/versions/game"), games);
  EXPECT_EQ(fakepub::FileText(r->jar), fakepub::SmallJar("fabric 1.20.1"));
}

TEST_F(FabricTest, ListRules) {
  // No stable loader: the first one; no stable game: an error.
  meta_.PublishLoaders({{"0.17.0-beta.2", false}, {"0.17.0-beta.1", false}});
  auto loader = Client().LatestStable(ctx_, "/v2/versions/loader", "loader");
  ASSERT_TRUE(loader.ok());
  EXPECT_EQ(*loader, "0.17.0-beta.2");
  meta_.PublishGames({{"25w14a", false}});
  auto game = Client().ResolveGameVersion(ctx_, "latest_release");
  ASSERT_FALSE(game.ok());
  EXPECT_EQ(game.error().message(), "install: fabric publishes no stable game version");
  meta_.PublishInstallers({});
  auto installer = Client().LatestStable(ctx_, "/v2/versions/installer", "installer");
  ASSERT_FALSE(installer.ok());
  EXPECT_EQ(installer.error().message(), "install: fabric publishes no installer version");
  // Valid JSON of the wrong shape gets through the fetch and fails in the parser. The expected
  // text shows the nesting: the LatestStable prefix outside, the FetchVersionList prefix with the
  // path inside.
  meta_.Host().Serve("/v2/versions/loader", "{\"not\": \"a list\"}");
  loader = Client().LatestStable(ctx_, "/v2/versions/loader", "loader");
  ASSERT_FALSE(loader.ok());
  EXPECT_EQ(loader.error().message().rfind(
                "install: fabric loader versions: install: parse /v2/versions/loader: ", 0),
            0u)
      << loader.error().message();
}

TEST_F(FabricTest, TheLauncherMustBeAWellFormedJar) {
  // Four signature bytes and 18 zero bytes make 22, the size of a zip end record without a
  // comment: a readable archive that has no members. The explicit lengths keep the zero bytes in
  // the string.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    const char* name;
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {"empty body", "", "install: fabric launcher download was empty"},
      {"not a zip", "<html>maintenance</html>", "install: fabric launcher is not a valid jar: "},
      {"a zip without members", empty_zip,
       "install: fabric launcher is not a valid jar: zip archive is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with an older launcher in place, so the checks below show that a rejected
    // download neither replaces it nor leaves another file next to it.
    fakepub::WriteFile(Dir() / "fabric-server-launch.jar", "previous launcher");
    meta_.PublishLauncher("1.21.5", "0.16.14", "1.1.0", c.body);
    auto r = Client().InstallServer(ctx_, "1.21.5", Dir());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
    EXPECT_EQ(fakepub::ListDir(Dir()), std::vector<std::string>{"fabric-server-launch.jar"});
    EXPECT_EQ(fakepub::FileText(Dir() / "fabric-server-launch.jar"), "previous launcher");
  }
}

TEST_F(FabricTest, TheLauncherComesOverHttpsFromTheMetaHostOnly) {
  // Plain http is for loopback tests only.
  FabricClient c = Client();
  // The host is allowed here so that the host check passes and the refusal can only come from the
  // scheme check that follows it.
  c.allowed_hosts = {"meta.example.com"};
  const int before = meta_.Host().Total();
  Error e = c.Download(ctx_, "http://meta.example.com/v2/versions/loader/1.21.5/0.16.14/1.1.0/server/jar",
                       Dir() / "fabric-server-launch.jar");
  EXPECT_EQ(e.message(),
            "install: refusing fabric launcher download over non-https url "
            "\"http://meta.example.com/v2/versions/loader/1.21.5/0.16.14/1.1.0/server/jar\"");
  e = Client().Download(ctx_, "https://evil.example.com/x.jar", Dir() / "fabric-server-launch.jar");
  EXPECT_EQ(e.message(),
            "install: refusing Fabric download from non-Fabric host \"evil.example.com\" (redistribution: "
            "prohibited)");
  // Neither refused URL may cause a request, so the total must not have moved.
  EXPECT_EQ(meta_.Host().Total(), before);

  // A redirect off the list is not followed.
  meta_.Host().Redirect(FakeFabricMeta::LauncherPath("1.21.5", "0.16.14", "1.1.0"),
                        meta_.Host().UrlVia("localhost", "/mirror.jar"));
  meta_.Host().Serve("/mirror.jar", fakepub::SmallJar());
  auto r = Client().InstallServer(ctx_, "1.21.5", Dir());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refusing Fabric download from non-Fabric host \"localhost\""),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(meta_.Host().Hits("/mirror.jar"), 0);
  EXPECT_FALSE(fs::exists(Dir() / "fabric-server-launch.jar"));
}

}  // namespace
}  // namespace hv::install
