// The four built-in recipes, each installed and started by `hv-agent boot`
// in a private network namespace whose /etc/hosts points the publishers'
// real host names at loopback HTTPS stand-ins (hv_netns_boot), and stopped
// with a typed "stop".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakepub/publishers.h"
#include "support/child_process.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// Keeps the order of the text and drops the newlines, so the first and last entries can be checked
// as the first and last such lines.
std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Compares whole lines, so a request expected with " 200" is not met by the same path with another
// status.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct Case {
  std::string recipe;                          // file under recipes/
  std::string name;                            // the recipe's name
  std::string jar;                             // what the server runs, in the server directory
  std::vector<std::string> requests;           // "[pub] GET ..." lines that must be there
  std::map<std::string, std::string> files{};  // more files the install leaves, with their contents
  std::vector<std::string> absent{};           // files it must not leave
};

// The unshare program on PATH, or "".
std::string FindUnshare() {
  // An unset PATH falls back to the two usual directories; empty entries are passed over below.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path p = fs::path(dir) / "unshare";
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

class NetnsE2E : public ::testing::Test {
 protected:
  // GTEST_SKIP returns at once and keeps the test body from running, so the later steps can rely
  // on the earlier ones: the trial command is never built with an empty path.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    unshare_ = FindUnshare();
    if (unshare_.empty()) GTEST_SKIP() << "the unshare program is not installed";
    // Being root is not always enough, for instance in a restricted container, so `true` is run in
    // new namespaces as a trial.
    if (std::system(("'" + unshare_ + "' --net --mount true >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "unshare --net --mount cannot make namespaces here";
    }
  }

  std::string unshare_;
};

// Install from the publishers, start through the Temurin runtime, ready by
// status query, "stop": for every built-in recipe.
TEST_F(NetnsE2E, BuiltInRecipesInstallAndStart) {
  // Only the start of the line; each case adds the Java version and status, as in "21/hotspot
  // 200".
  const std::string adoptium = "[pub] GET api.adoptium.net/v3/assets/latest/";
  const std::string runtime =
      "[pub] GET github.com/adoptium/temurin21-binaries/releases/download/jdk-21.0.5+11/"
      "OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz 200";
  const std::vector<Case> cases = {
      {"minecraft-java.yaml",
       "Minecraft Java Edition Server",
       "server.jar",
       {"[pub] GET piston-meta.mojang.com/mc/game/version_manifest_v2.json 200", adoptium + "21/hotspot 200",
        runtime},
       {}},
      {"minecraft-paper.yaml",
       "Minecraft: Paper",
       "paper.jar",
       {"[pub] GET fill.papermc.io/v3/projects/paper 200",
        "[pub] GET fill.papermc.io/v3/projects/paper/versions/1.21.11/builds 200",
        adoptium + "21/hotspot 200", runtime},
       {}},
      {"minecraft-fabric.yaml",
       "Minecraft: Fabric",
       "fabric-server-launch.jar",
       {"[pub] GET meta.fabricmc.net/v2/versions/game 200",
        "[pub] GET meta.fabricmc.net/v2/versions/loader/1.21.11/0.17.4/1.1.0/server/jar 200",
        adoptium + "21/hotspot 200", runtime},
       {}},
      {"minecraft-modpack-fabulously-optimized.yaml",
       "Minecraft: Fabulously Optimized",
       "fabric-server-launch.jar",
       {"[pub] GET api.modrinth.com/v2/version/N276l2ON 200",
        "[pub] GET cdn.modrinth.com/data/1KVo5zza/versions/N276l2ON/Fabulously.Optimized-6.5.0.mrpack 200",
        "[pub] GET meta.fabricmc.net/v2/versions/loader/1.21.1/0.17.4/1.1.0/server/jar 200",
        adoptium + "21/hotspot 200", runtime},
       {{"config/fo.txt", "from overrides\n"}, {"config/both.txt", "server-overrides\n"}},
       {"mods/sodium.jar"}},
  };
  const char* source = std::getenv("HV_SOURCE_DIR");
  // Must stop here on null, because the path below is built from this pointer.
  ASSERT_NE(source, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe);
    // A new directory for each recipe, so no runtime or cached download from the one before can
    // stand in for an expected request.
    fakepub::TempDir work;
    const fs::path recipe = fs::path(source) / "recipes" / c.recipe;
    // unshare makes the namespaces and runs the boot helper in them; the four arguments after the
    // helper are in the order its usage text gives.
    ChildProcess run({unshare_, "--net", "--mount", HV_NETNS_BOOT, HV_AGENT_BIN, HV_FAKEGAME, recipe.string(),
                      work.Path().string()},
                     {}, work.Path().string());
    // The helper itself waits up to 60 seconds for ready and 30 for the exit, so longer waits
    // there need a longer one here.
    auto status = run.Wait(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << run.Out() << run.Err();
    const std::string out = run.Out();
    EXPECT_EQ(*status, 0) << out << run.Err();

    const std::vector<std::string> boot = LinesWith(out, "[boot]");
    // front() and back() below need at least one line.
    ASSERT_FALSE(boot.empty()) << out;
    // Dropping five characters removes ".yaml": "minecraft-java.yaml" becomes "minecraft-java".
    EXPECT_EQ(boot.front(), "[boot] recipe " + c.recipe.substr(0, c.recipe.size() - 5) + " (" + c.name +
                                ") loaded from " + recipe.string());
    EXPECT_TRUE(Has(boot, "[boot] install complete")) << out;
    // The modpack recipe expects a heap of 2G to 6144M, the others 1G to 4096M. The java path lies
    // under "rt", which the helper passes as the runtimes directory.
    EXPECT_TRUE(
        Has(boot, "[boot] starting: " +
                      (work.Path() / "rt" / "java-21" / "jdk-21.0.5+11-jre" / "bin" / "java").string() +
                      " [-Xms" + (c.recipe.find("modpack") != std::string::npos ? "2G" : "1G") + " -Xmx" +
                      (c.recipe.find("modpack") != std::string::npos ? "6144" : "4096") + "M -jar " + c.jar +
                      " nogui]"))
        << out;
    // Only the start of the line is compared, and it must appear exactly once. The version is the
    // same for all four recipes, although the pack is for 1.21.1, because one fake game answers
    // the status query.
    EXPECT_EQ(
        LinesWith(out, "[boot] ready: SLP online at 127.0.0.1:25565 (version 1.21.4, 0/10 players, ").size(),
        1u)
        << out;
    EXPECT_EQ(boot.back(), "[boot] server stopped") << out;
    // Searched for in the whole output, as other text may come before it on the line.
    EXPECT_NE(out.find("[Server thread/INFO]: Stopping server\n"), std::string::npos) << out;

    // Every publisher of the recipe was asked, and nothing was refused or
    // missing.
    const std::vector<std::string> requests = LinesWith(out, "[pub]");
    // Extra requests are allowed here, but the next loop still requires status 200 of them.
    for (const auto& want : c.requests) EXPECT_TRUE(Has(requests, want)) << want << "\n" << out;
    for (const auto& r : requests) EXPECT_TRUE(r.ends_with(" 200")) << r;

    const fs::path srv = work.Path() / "srv";
    EXPECT_EQ(fakepub::FileText(srv / "eula.txt"), "eula=true\n");
    EXPECT_EQ(fakepub::FileText(srv / c.jar).substr(0, 2), "PK");
    // The pack ships config/both.txt in both "overrides" and "server-overrides"; the expected text
    // shows that the server's copy wins.
    for (const auto& [f, want] : c.files) EXPECT_EQ(fakepub::FileText(srv / f), want) << f;
    // The pack's index marks sodium as "unsupported" on the server, so the install must leave it
    // out.
    for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(srv / f)) << f;
    // The pack's server-side mod, with the bytes its index vouches for.
    if (c.recipe.find("modpack") != std::string::npos) {
      EXPECT_EQ(fakepub::FileText(srv / "mods" / "fabric-api.jar").substr(0, 2), "PK");
    }
  }
}

}  // namespace
}  // namespace hv
