// The built-in recipes of every flavour, and SteamCMD recipes, installed
// through the engine against loopback publishers.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakepub/flavours.h"
#include "install/internal/temurin.h"
#include "recipes/engine.h"
#include "recipes/executors.h"
#include "recipes/runspec.h"
#include "recipespec/builtin.h"

namespace hv::recipes {
namespace {

using namespace std::chrono_literals;
using fakepub::kJre21;
using fakepub::kJre25;
using fakepub::Publishers;
using fakepub::TempDir;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

recipespec::Recipe Builtin(const std::string& id) {
  auto it = recipespec::BuiltinRecipes().find(id + ".yaml");
  if (it == recipespec::BuiltinRecipes().end()) {
    // ADD_FAILURE rather than ASSERT, because fatal assertions need a function returning void. The
    // test is marked failed and goes on with an empty recipe.
    ADD_FAILURE() << id << " is not built in";
    return {};
  }
  auto r = recipespec::Parse(it->second);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? *r : recipespec::Recipe{};
}

// GoogleTest builds a new fixture for each test, so hit counts, cache and server directories start
// fresh and the exact counts below hold.
class FlavoursTest : public ::testing::Test {
 protected:
  FlavoursTest() {
    // The 21 is the Java major this version asks for. It reaches ensure_runtime through
    // required_java_major and overrides the major in the recipe step.
    pub_.PublishMojang("1.21.5", {Publishers::MakeVersion("1.21.5", "vanilla 1.21.5", 21)});
    pub_.PublishRuntime(21, kJre21, Publishers::RuntimeArchive(std::string(kJre21) + "-jre/bin/java"));
    pub_.PublishRuntime(25, kJre25, Publishers::RuntimeArchive(std::string(kJre25) + "-jre/bin/java"));
    fill_.PublishVersions({{"1.21", {"1.21.5-rc1", "1.21.4"}}});
    // The expected jar is build 230, so the RECOMMENDED channel has to win over the
    // higher-numbered STABLE build 232.
    fill_.PublishBuilds("1.21.4",
                        {{232, "STABLE", "paper 1.21.4-232"}, {230, "RECOMMENDED", "paper 1.21.4-230"}});
    meta_.PublishGames({{"1.21.5", true}});
    meta_.PublishLoaders({{"0.16.14", true}});
    meta_.PublishInstallers({{"1.1.0", true}});
    // The two launchers differ in their bytes, which lets the test tell game version 1.21.5 of the
    // plain Fabric recipe from 1.21.1 of the modpack.
    meta_.PublishLauncher("1.21.5", "0.16.14", "1.1.0", fakepub::SmallJar("fabric 1.21.5"));
    meta_.PublishLauncher("1.21.1", "0.16.14", "1.1.0", fakepub::SmallJar("fabric 1.21.1"));
    auto index = modrinth_.Index(
        {{"mods/fabric-api.jar", "fabric api"}, {"mods/zoomify.jar", "zoom", {}, "unsupported"}},
        {{"minecraft", "1.21.1"}, {"fabric-loader", "0.16.5"}});
    // The overrides prefix is dropped on install: config/fo.json is what puts a config directory
    // in the modpack's expected listing.
    modrinth_.PublishVersion("N276l2ON", fakepub::Mrpack(index, {{"overrides/config/fo.json", "{}"}}));
    cdn_.Serve("/client/installer/steamcmd_linux.tar.gz",
               fakepub::MakeArchive(fakepub::SteamCMDStandIns(), "tar.gz"));
  }

  // NewEngine with every client pointed at the loopback publishers.
  Engine MakeEngine() {
    // Starts from the standard set and registers executors over it. Primitives not registered
    // below, such as accept_eula, keep what NewEngine provides.
    Engine e = NewEngine();
    auto http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    auto mojang = std::make_shared<MojangJavaServerExecutor>();
    auto mc = std::make_shared<install::MojangClient>();
    mc->http = http;
    mc->manifest_url = pub_.ManifestUrl();
    // A configured client does not get the directories of ExecEnv from its executor, so this must
    // repeat the cache path used in Env.
    mc->cache_dir = (tmp_ / "cache").string();
    mc->allowed_hosts = {"127.0.0.1"};
    mojang->client = mc;
    e.Register(mojang);
    auto runtime = std::make_shared<EnsureRuntimeExecutor>();
    auto temurin = std::make_shared<install::TemurinClient>();
    temurin->http = http;
    temurin->source = std::make_shared<install::internal::AdoptiumSource>(http, pub_.AdoptiumBase());
    // Must match Env as well. The executor still requires a non-empty runtimes_dir in env, even
    // though this client brings its own.
    temurin->runtimes_dir = (tmp_ / "runtimes").string();
    runtime->client = temurin;
    e.Register(runtime);
    auto paper = std::make_shared<PaperServerExecutor>();
    auto pc = std::make_shared<install::PaperClient>();
    pc->http = http;
    pc->api_base = fill_.Base();
    pc->allowed_hosts = {"127.0.0.1", "localhost"};
    paper->client = pc;
    e.Register(paper);
    auto fc = std::make_shared<install::FabricClient>();
    fc->http = http;
    fc->meta_base = meta_.Base();
    fc->allowed_hosts = {"127.0.0.1"};
    auto fabric = std::make_shared<FabricServerExecutor>();
    fabric->client = fc;
    e.Register(fabric);
    auto mr = std::make_shared<install::ModrinthClient>();
    mr->http = http;
    mr->api_base = modrinth_.Base();
    mr->api_hosts = {"127.0.0.1"};
    mr->download_hosts = {"127.0.0.1"};
    // The modpack client gets its launcher through the same Fabric client, so this too stays on
    // loopback.
    mr->fabric = fc;
    auto pack = std::make_shared<ModrinthModpackExecutor>();
    pack->client = mr;
    e.Register(pack);
    // cache_dir is left unset on purpose of the lookup in SteamClientFor, which fills it from env;
    // SteamCMD then lands in cache/steamcmd under tmp_.
    auto steam = std::make_shared<install::SteamCMDClient>();
    steam->http = http;
    steam->bootstrap_url = cdn_.Url("/client/installer/steamcmd_linux.tar.gz");
    steam->allowed_hosts = {"127.0.0.1"};
    auto ensure = std::make_shared<EnsureSteamCMDExecutor>();
    ensure->client = steam;
    e.Register(ensure);
    auto update = std::make_shared<SteamAppUpdateExecutor>();
    update->client = steam;
    e.Register(update);
    return e;
  }

  ExecEnv Env(const std::string& server) {
    ExecEnv v;
    v.server_dir = (tmp_ / "servers" / server).string();
    v.runtimes_dir = (tmp_ / "runtimes").string();
    v.cache_dir = (tmp_ / "cache").string();
    v.config_values["max_ram_mb"] = "4096";
    // Without this callback accept_eula would fail, as an absent one counts as refusal.
    v.consent_granted = [](const std::string&) { return true; };
    return v;
  }

  Publishers pub_;
  fakepub::FakeFill fill_;
  fakepub::FakeFabricMeta meta_;
  fakepub::FakeModrinth modrinth_;
  fakepub::FakeHost cdn_;
  TempDir tmp_;
  Context ctx_;
};

TEST_F(FlavoursTest, EveryBuiltInRecipeInstalls) {
  struct Case {
    const char* id;
    const char* jar;
    std::string jar_bytes;
    // The complete top-level listing, compared exactly, so a stray or leftover file fails the case
    // too.
    Strings files;
  } cases[] = {
      {"minecraft-java", "server.jar", "vanilla 1.21.5", {"eula.txt", "server.jar", "server.properties"}},
      {"minecraft-paper", "paper.jar", "paper 1.21.4-230", {"eula.txt", "paper.jar", "server.properties"}},
      {"minecraft-fabric",
       "fabric-server-launch.jar",
       fakepub::SmallJar("fabric 1.21.5"),
       {"eula.txt", "fabric-server-launch.jar", "server.properties"}},
      {"minecraft-modpack-fabulously-optimized",
       "fabric-server-launch.jar",
       fakepub::SmallJar("fabric 1.21.1"),
       {"config", "eula.txt", "fabric-server-launch.jar", "mods", "server.properties"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const recipespec::Recipe recipe = Builtin(c.id);
    ExecEnv env = Env(c.id);
    // The engine is new for each case, but env must outlive the call: the steps fill
    // runtime_paths, which BuildRunSpec and the checks below read.
    Error err = MakeEngine().Install(ctx_, recipe, env);
    ASSERT_TRUE(err.ok()) << err.message();
    const fs::path dir = env.server_dir;
    EXPECT_EQ(fakepub::ListDir(dir), c.files);
    EXPECT_EQ(fakepub::FileText(dir / c.jar), c.jar_bytes);
    // The final newline does not depend on the recipe, since AcceptEULAExecutor adds one when the
    // content lacks it.
    EXPECT_EQ(fakepub::FileText(dir / "eula.txt"), "eula=true\n");
    // The launch names the managed Java and the jar.
    auto spec = BuildRunSpec(c.id, recipe, env);
    ASSERT_TRUE(spec.ok()) << spec.error().message();
    // runtime_paths holds the Java home, two levels above the program, so bin/java is appended
    // again to get the full path.
    EXPECT_EQ(spec->exe, (fs::path(env.runtime_paths["java"]) / "bin/java").string());
    EXPECT_TRUE(fs::is_regular_file(spec->exe));
    // Matches a whole argument, so the jar has to be passed by its bare name, without a directory.
    EXPECT_NE(std::find(spec->args.begin(), spec->args.end(), c.jar), spec->args.end());
  }
  EXPECT_EQ(fakepub::FileText(tmp_ / "servers/minecraft-modpack-fabulously-optimized/mods/fabric-api.jar"),
            "fabric api");
  EXPECT_EQ(modrinth_.Host().Hits("/v2/version/N276l2ON"), 1);
}

TEST_F(FlavoursTest, SteamCMDRecipesProvisionAndUpdate) {
  auto recipe = [](const std::string& validate) {
    // The validate text is spliced in right after the app id: ", validate: false" yields {app_id:
    // 896660, validate: false}, while an empty string leaves the option unset.
    auto r = recipespec::Parse(
        "recipe_format: 1\nid: valheim\nname: V\ninstall:\n  - ensure_steamcmd: {}\n"
        "  - steam_app_update: {app_id: 896660" +
        validate + "}\nrun:\n  exe: x\n  stop: [{type: kill}]\n");
    if (!r.ok()) ADD_FAILURE() << r.error().message();
    return r.ok() ? *r : recipespec::Recipe{};
  };
  const fs::path steam = tmp_ / "cache/steamcmd";
  // Provisioned by the first step; the plan is written once it is there.
  ExecEnv env = Env("valheim");
  Error err = MakeEngine().Install(ctx_, recipe(""), env);
  ASSERT_FALSE(err.ok());  // no plan yet: the stand-in exits with an empty status line
  // Set although the install failed: the first step had already written to env when the second one
  // returned its error.
  EXPECT_EQ(env.steamcmd_exe, (steam / "steamcmd.sh").string());

  struct Case {
    const char* validate;
    bool validated;
  } cases[] = {{"", true}, {", validate: false", false}, {", validate: true", true}};
  // The first case covers the default, where the unset option becomes true through value_or; the
  // other two set it explicitly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validate);
    // The doubled backslash puts a backslash and an n into the file, keeping the plan on one line;
    // the last escape is the real line end.
    fakepub::WriteFile(steam / "plan", "0|Success! App '896660' fully installed.\\n\n");
    // Restarts the attempt count, so that the next run writes args.1 again and the checks do not
    // read an older run's arguments.
    fs::remove(steam / "attempts");
    env = Env("valheim");
    err = MakeEngine().Install(ctx_, recipe(c.validate), env);
    ASSERT_TRUE(err.ok()) << err.message();
    const std::string args = fakepub::FileText(steam / "args.1");
    // Arguments are recorded one to a line; the newlines on both sides make this match a whole
    // argument rather than part of one.
    EXPECT_EQ(args.find("\nvalidate\n") != std::string::npos, c.validated) << args;
    EXPECT_NE(args.find("\n+force_install_dir\n" + env.server_dir + "\n"), std::string::npos) << args;
  }
  // Four installs have run by now, the failed one and three cases, and all shared one cache, so
  // the archive is fetched once.
  EXPECT_EQ(cdn_.Hits("/client/installer/steamcmd_linux.tar.gz"), 1);

  // A failed run is wrapped with its step.
  fakepub::WriteFile(steam / "plan", "5|\n");
  fs::remove(steam / "attempts");
  env = Env("valheim");
  err = MakeEngine().Install(ctx_, recipe(""), env);
  // Steps are numbered from 0, so the second step of the recipe is reported as step 1. The 5 is
  // the exit code from the plan.
  EXPECT_EQ(
      err.message(),
      "recipes: valheim: step 1 (steam_app_update): install: steam_app_update app 896660: steamcmd exit "
      "code 5 (terminal)");
}

}  // namespace
}  // namespace hv::recipes
