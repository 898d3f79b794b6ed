/*
 * Runs the engine's real installs against publishers on the loopback address and checks what ends
 * up on disk, in the shared ExecEnv and in the publishers' request counts. The fixture supplies a
 * temporary tree, two published game versions and two Java runtimes, and an engine whose Mojang
 * and runtime executors point at those publishers. Small recipes built from text cover failures,
 * consent and templates. The tests after the fixture cover the path rule, the default set of
 * executors and the archive-based steps, which use a host of their own. Error texts are mostly
 * compared in full, so a change of wording or of wrapping order shows up here.
 */
#include "recipes/engine.h"

#include <gtest/gtest.h>

#include "fakepub/publishers.h"
#include "install/internal/temurin.h"
#include "recipes/executors.h"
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

constexpr char kEULA[] = "https://aka.ms/MinecraftEULA";

// ADD_FAILURE records the failure and carries on, which a function returning a value needs, as
// gtest's ASSERT macros return void. The test then continues with an empty recipe and is reported
// as failed anyway.
recipespec::Recipe Parse(std::string_view yaml) {
  auto r = recipespec::Parse(yaml);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return *r;
}

recipespec::Recipe MinecraftJava() {
  auto it = recipespec::BuiltinRecipes().find("minecraft-java.yaml");
  if (it == recipespec::BuiltinRecipes().end()) {
    ADD_FAILURE() << "minecraft-java is not built in";
    return {};
  }
  return Parse(it->second);
}

// The smallest valid recipe around `install` (YAML list items) and
// `templates` (YAML list items, may be empty).
recipespec::Recipe Tiny(const std::string& install, const std::string& templates = "") {
  // The pieces are pasted in as they are, so `install` and `templates` must bring their own
  // two-space indentation and final newline. The config_templates key is left out when there are
  // none, rather than written with no items.
  std::string y =
      "recipe_format: 1\nid: t\nname: T\ninstall:\n" + install + "run:\n  exe: x\n  stop: [{type: kill}]\n";
  if (!templates.empty()) y += "config_templates:\n" + templates;
  return Parse(y);
}

// A step that needs no publisher: it writes one file once consent is given, which makes it a cheap
// valid first step.
const char kEulaStep[] =
    "  - accept_eula: {consent_url: \"https://example.com/eula\", file: eula.txt, content: eula=true}\n";

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // Made without a Java version, unlike 1.21.5, which asks for 21. Publishing runtimes 21 and 25
    // then lets a test tell from the installed directory whether the game version or the recipe
    // decided.
    Publishers::Version old = Publishers::MakeVersion("1.7.10", "jar of 1.7.10");
    pub_.PublishMojang("1.21.5", {Publishers::MakeVersion("1.21.5", "jar of 1.21.5", 21), old});
    pub_.PublishRuntime(21, kJre21, Publishers::RuntimeArchive(std::string(kJre21) + "-jre/bin/java"));
    pub_.PublishRuntime(25, kJre25, Publishers::RuntimeArchive(std::string(kJre25) + "-jre/bin/java"));
  }

  // The agent's engine with the Mojang and Adoptium clients pointed at the
  // loopback publishers; everything else as NewEngine builds it.
  Engine PublisherEngine() {
    // Built anew on each call, with new clients. What a second install reuses must therefore come
    // from disk, not from memory.
    Engine e = NewEngine();
    auto http = std::make_shared<net::Client>(net::ClientOptions{.timeout = 20s});
    auto mojang = std::make_shared<install::MojangClient>();
    mojang->http = http;
    mojang->manifest_url = pub_.ManifestUrl();
    mojang->cache_dir = CacheDir().string();
    // The publishers are reached by this address, so it has to be on the client's list or the
    // downloads would be refused.
    mojang->allowed_hosts = {"127.0.0.1"};
    auto mojang_exec = std::make_shared<MojangJavaServerExecutor>();
    mojang_exec->client = mojang;
    // Replaces the default executor of the same primitive and keeps its place. Without this the
    // step would use a default client instead of the loopback one.
    e.Register(mojang_exec);
    auto temurin = std::make_shared<install::TemurinClient>();
    temurin->http = http;
    temurin->source = std::make_shared<install::internal::AdoptiumSource>(http, pub_.AdoptiumBase());
    temurin->runtimes_dir = RuntimesDir().string();
    auto runtime_exec = std::make_shared<EnsureRuntimeExecutor>();
    runtime_exec->client = temurin;
    e.Register(runtime_exec);
    return e;
  }

  // With `consent` false the callback stays unset, which is a case of its own, not the same as a
  // callback that says no. The callback stores a pointer to the fixture, and the questions asked
  // add up in asked_ across the environments of one test.
  ExecEnv Env(bool consent = true) {
    ExecEnv v;
    v.server_dir = ServerDir().string();
    v.runtimes_dir = RuntimesDir().string();
    v.cache_dir = CacheDir().string();
    if (consent) {
      v.consent_granted = [this](const std::string& url) {
        asked_.push_back(url);
        return true;
      };
    }
    return v;
  }

  // The fixture does not create these directories, so a test can check that a refused install left
  // them absent.
  fs::path ServerDir() const { return tmp_ / "servers/s1"; }
  fs::path RuntimesDir() const { return tmp_ / "runtimes"; }
  fs::path CacheDir() const { return tmp_ / "cache"; }
  // Hits are totals since the fixture was built, not per install.
  int JarHits(const std::string& id) { return pub_.Host().Hits(Publishers::JarPath(id)); }
  int RuntimeHits(const std::string& release) { return pub_.Host().Hits(Publishers::RuntimePath(release)); }

  Publishers pub_;
  TempDir tmp_;
  Context ctx_;
  Strings asked_;
};

TEST_F(EngineTest, InstallsMinecraftJavaAndAReinstallDownloadsNothing) {
  const recipespec::Recipe recipe = MinecraftJava();
  ExecEnv e = Env();
  Error err = PublisherEngine().Install(ctx_, recipe, e);
  ASSERT_TRUE(err.ok()) << err.message();

  // The jar, verified; the runtime the game version asks for (21, not the
  // recipe's 25) with its marker; the licence, asked for once; the six-line
  // configuration file.
  EXPECT_EQ(fakepub::FileText(ServerDir() / "server.jar"), "jar of 1.21.5");
  // Set by the jar step from the version's own data and read by the later runtime step, which is
  // why 21 wins over the recipe's 25.
  EXPECT_EQ(e.required_java_major, 21);
  EXPECT_EQ(fakepub::ListDir(RuntimesDir()), Strings{"java-21"});
  EXPECT_EQ(fakepub::FileText(RuntimesDir() / "java-21/.release"), std::string(kJre21) + "\n");
  const fs::path home = RuntimesDir() / "java-21" / (std::string(kJre21) + "-jre");
  // The recorded path is the home directory inside the archive, one level below java-21, not the
  // java-21 directory itself.
  EXPECT_EQ(e.runtime_paths, (std::map<std::string, std::string>{{"java", home.string()}}));
  EXPECT_TRUE(fs::is_regular_file(home / "bin/java"));
  EXPECT_EQ(asked_, Strings{kEULA});
  EXPECT_EQ(fakepub::FileText(ServerDir() / "eula.txt"), "eula=true\n");
  EXPECT_EQ(fakepub::FileText(ServerDir() / "server.properties"),
            "motd=A Halvorn server\nmax-players=10\nwhite-list=false\nonline-mode=true\ndifficulty=normal\n"
            "level-seed=\n");
  EXPECT_EQ(fakepub::ListDir(ServerDir()), (Strings{"eula.txt", "server.jar", "server.properties"}));
  EXPECT_EQ(fakepub::ListDir(CacheDir()), Strings{"version_manifest_v2.json"});

  // Again, with a fresh environment: the jar, the runtime and the manifest
  // are all reused. Only the version document and the runtime source are
  // asked (the newest release must be known).
  fakepub::WriteFile(ServerDir() / "server.properties", "motd=edited by hand\n");
  const int before = pub_.Host().Total();
  ExecEnv again = Env();
  err = PublisherEngine().Install(ctx_, recipe, again);
  ASSERT_TRUE(err.ok()) << err.message();
  // Still 1 after two installs, since the count runs from the start of the test: the second
  // install did not fetch the jar again.
  EXPECT_EQ(JarHits("1.21.5"), 1);
  EXPECT_EQ(RuntimeHits(kJre21), 1);
  EXPECT_EQ(pub_.Host().Hits(Publishers::kManifestPath), 1);
  EXPECT_EQ(pub_.Host().Total() - before, 2);
  EXPECT_EQ(again.runtime_paths, e.runtime_paths);
  // "motd=A Halvorn server" and its newline are 22 characters, so this compares exactly the first
  // line.
  EXPECT_EQ(fakepub::FileText(ServerDir() / "server.properties").substr(0, 22), "motd=A Halvorn server\n");
}

TEST_F(EngineTest, ConsentIsNeverAssumed) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> callback;
  } cases[] = {
      {"no callback", nullptr},
      {"the user said no", [](const std::string&) { return false; }},
  };
  // The cases share one server directory, so the second one starts with the jar that the first
  // left there. The result must be the same.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnv e = Env(false);
    e.consent_granted = c.callback;
    Error err = PublisherEngine().Install(ctx_, MinecraftJava(), e);
    // Steps are counted from 0, so "step 2" is the third step of the recipe.
    EXPECT_EQ(err.message(),
              std::string("recipes: minecraft-java: step 2 (accept_eula): accept_eula: user consent "
                          "not granted for ") +
                  kEULA);
    // The earlier steps stay; no licence file, no configuration.
    EXPECT_EQ(fakepub::ListDir(ServerDir()), Strings{"server.jar"});
  }
}

TEST_F(EngineTest, AVersionWithoutJavaVersionUsesTheRecipesMajor) {
  recipespec::Recipe recipe = MinecraftJava();
  // Changes the parsed recipe instead of its text, relying on the jar step being the first one.
  recipe.install[0].mojang_java_server->version = "1.7.10";
  ExecEnv e = Env();
  Error err = PublisherEngine().Install(ctx_, recipe, e);
  ASSERT_TRUE(err.ok()) << err.message();
  // 0 means that the version named no Java major, and the runtime step then falls back to the
  // recipe's 25.
  EXPECT_EQ(e.required_java_major, 0);
  EXPECT_EQ(fakepub::ListDir(RuntimesDir()), Strings{"java-25"});
  EXPECT_EQ(e.runtime_paths["java"], (RuntimesDir() / "java-25" / (std::string(kJre25) + "-jre")).string());
}

TEST_F(EngineTest, InvalidRecipesTouchNothing) {
  recipespec::Recipe recipe = MinecraftJava();
  // Set after parsing, so the text itself was valid and it is the engine's own validation that
  // must reject the recipe.
  recipe.recipe_format = 2;
  ExecEnv e = Env();
  Error err = PublisherEngine().Install(ctx_, recipe, e);
  EXPECT_EQ(err.message(),
            "recipes: minecraft-java: recipespec: invalid recipe_format: unsupported recipe_format (this "
            "agent speaks "
            "format 1)");
  // The typed cause can still be found through the text added by the engine, so callers need not
  // parse messages.
  EXPECT_NE(err.As<recipespec::ValidationError>(), nullptr);
  // No request, no consent question and no server directory: validation comes before the first
  // step.
  EXPECT_EQ(pub_.Host().Total(), 0);
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(fs::exists(tmp_ / "servers"));
}

TEST_F(EngineTest, StepFailuresAreWrappedAndStopTheInstall) {
  // A primitive without an executor fails at its step, after the earlier ones.
  ExecEnv e = Env();
  // "fetch" passes validation but has no executor. The licence step at index 0 has written its
  // file by then, and never.txt from index 2 must not appear.
  Error err = PublisherEngine().Install(
      ctx_,
      Tiny(std::string(kEulaStep) + "  - fetch: {url: \"https://example.com/x\"}\n"
                                    "  - accept_eula: {consent_url: c, file: never.txt, content: x}\n"),
      e);
  EXPECT_EQ(err.message(), "recipes: t: step 1 uses primitive \"fetch\" not implemented by this agent build");
  EXPECT_EQ(fakepub::ListDir(ServerDir()), Strings{"eula.txt"});

  // A client's error, wrapped with the step; the cause stays inspectable.
  pub_.Host().Stop();
  // The earlier recipe had no jar step, so no manifest is cached and the client has to ask the
  // stopped publisher.
  err = PublisherEngine().Install(ctx_, MinecraftJava(), e);
  // rfind with position 0 tests for a prefix. The rest of the message holds the address and the
  // system's reason, which differ between runs.
  EXPECT_EQ(err.message().rfind(
                "recipes: minecraft-java: step 0 (mojang_java_server): install: fetch version manifest: "
                "Get \"",
                0),
            0u)
      << err.message();
  EXPECT_NE(err.As<net::RequestError>(), nullptr);
}

TEST_F(EngineTest, EnsureRuntimePreconditions) {
  struct Case {
    const char* name;
    std::string step;
    bool runtimes_dir;
    std::string want;
  } cases[] = {
      {"type jdk", "  - ensure_runtime: {type: jdk, major: 21}\n", true,
       "recipes: t: step 0 (ensure_runtime): ensure_runtime: runtime type \"jdk\" not supported (format 1 is "
       "java-only)"},
      {"no runtimes dir", "  - ensure_runtime: {type: java, major: 21}\n", false,
       "recipes: t: step 0 (ensure_runtime): ensure_runtime: no runtimes dir configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnv e = Env();
    // Env() fills in the directory, so the case without one has to clear it.
    if (!c.runtimes_dir) e.runtimes_dir.clear();
    EXPECT_EQ(PublisherEngine().Install(ctx_, Tiny(c.step), e).message(), c.want);
  }
  // Both cases fail before the runtime source is asked, though the publisher could have served
  // major 21.
  EXPECT_EQ(pub_.Host().Total(), 0);
  EXPECT_FALSE(fs::exists(RuntimesDir()));
}

TEST_F(EngineTest, ConfigurationTemplates) {
  // The default "hi" is what renders when config_values has no motd, hence the expected "motd=hi"
  // below.
  const std::string field = "    fields: [{key: motd, type: string, label: M, default: hi}]\n";
  auto tmpl = [&](const std::string& path, const std::string& format = "properties") {
    // The path goes in single quotes, where YAML takes backslashes literally. The C++ text
    // "C:\\server.properties" thus reaches the engine with one backslash, and the doubled one in
    // the expected error comes from quoting the path in the message.
    return "  - path: '" + path + "'\n    format: " + format + "\n" + field;
  };
  struct Case {
    const char* name;
    std::string templates;
    std::string want;  // "" = success
    Strings written;   // files present afterwards, relative to the server directory
  } cases[] = {
      {"nested path", tmpl("config/a.properties"), "", {"config/a.properties"}},
      {"escapes",
       tmpl("../server.properties"),
       "recipes: t: path discipline: \"../server.properties\" escapes the server directory",
       {}},
      {"the server directory itself",
       tmpl("config/.."),
       "recipes: t: path discipline: \"config/..\" names the server directory, not a file",
       {}},
      {"drive letter",
       tmpl("C:\\server.properties"),
       "recipes: t: path discipline: \"C:\\\\server.properties\" must be relative to the server directory",
       {}},
      {"backslash",
       tmpl("\\server.properties"),
       "recipes: t: path discipline: \"\\\\server.properties\" must be relative to the server directory",
       {}},
      {"second template in toml",
       tmpl("a.properties") + tmpl("b.toml", "toml"),
       "recipes: t: config template format \"toml\" not implemented by this agent build",
       {"a.properties"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the case before, which would otherwise satisfy the checks of this one.
    fs::remove_all(tmp_ / "servers");
    ExecEnv e = Env();
    Error err = PublisherEngine().Install(ctx_, Tiny(kEulaStep, c.templates), e);
    if (c.want.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    for (const std::string& f : c.written) EXPECT_EQ(fakepub::FileText(ServerDir() / f), "motd=hi\n") << f;
    // Lists the parent of the server directory: "../server.properties" would have landed there,
    // beside s1. The directory s1 itself exists in each case, because the licence step runs before
    // the templates.
    EXPECT_EQ(fakepub::ListDir(tmp_ / "servers"), Strings{"s1"});
  }

  // A value that does not render names the template and the field.
  ExecEnv e = Env();
  // A value from the environment takes the place of the default, and its text is checked for
  // tokens when it is rendered.
  e.config_values["motd"] = "Welcome ${player}";
  Error err = PublisherEngine().Install(ctx_, Tiny(kEulaStep, tmpl("server.properties")), e);
  EXPECT_EQ(
      err.message().rfind("recipes: t: render server.properties: field motd: write_config: unknown token(s) "
                          "[player]",
                          0),
      0u)
      << err.message();
}

// Covers both separators in one table, since a recipe must mean the same on each platform.
// "a/../../x" enters a, returns to the start and then climbs one level too far, so it is refused,
// while "a/../b" stays inside and becomes b. "C:x" has no separator but still names a drive. "..x"
// is an ordinary file name: only a component that is exactly ".." climbs.
TEST(SecurePathTest, Rule) {
  const fs::path s = "/srv/s1";
  struct Case {
    std::string rel;
    std::string want;  // a path, or the error
    bool ok;
  } cases[] = {
      {"", "path discipline: empty path", false},
      {"/etc/passwd", "path discipline: \"/etc/passwd\" must be relative to the server directory", false},
      {"\\x", "path discipline: \"\\\\x\" must be relative to the server directory", false},
      {"C:\\x", "path discipline: \"C:\\\\x\" must be relative to the server directory", false},
      {"C:x", "path discipline: \"C:x\" must be relative to the server directory", false},
      {"\\\\host\\share\\x",
       "path discipline: \"\\\\\\\\host\\\\share\\\\x\" must be relative to the server directory", false},
      {"..", "path discipline: \"..\" escapes the server directory", false},
      {"a/../../x", "path discipline: \"a/../../x\" escapes the server directory", false},
      {"a\\..\\..\\x", "path discipline: \"a\\\\..\\\\..\\\\x\" escapes the server directory", false},
      {".", "path discipline: \".\" names the server directory, not a file", false},
      {"a/..", "path discipline: \"a/..\" names the server directory, not a file", false},
      {"a\\..\\.\\", "path discipline: \"a\\\\..\\\\.\\\\\" names the server directory, not a file", false},
      {"a/../b", "/srv/s1/b", true},
      {"mods\\x.jar", "/srv/s1/mods/x.jar", true},
      {"./eula.txt", "/srv/s1/eula.txt", true},
      {"..x", "/srv/s1/..x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto p = SecurePath(s, c.rel);
    if (c.ok) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->string(), c.want);
    } else {
      // A failed result carries no path, so the error is read only after this check.
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.want);
    }
  }
}

TEST(NewEngineTest, TenExecutorsInOrderEachCheckingItsParameters) {
  Engine e = NewEngine();
  const Strings order{"mojang_java_server", "paper_server",   "fabric_server",   "modrinth_modpack",
                      "server_pack",        "ensure_runtime", "ensure_steamcmd", "steam_app_update",
                      "native_download",    "accept_eula"};
  EXPECT_EQ(e.Primitives(), order);
  // Names without an executor must give nullptr, which the engine turns into its "not implemented"
  // error.
  for (const char* none : {"steamcmd", "steam_user_login", "fetch", "unpack"})
    EXPECT_EQ(e.Executor(none), nullptr);
  ExecEnv env;
  for (const std::string& p : order) {
    SCOPED_TRACE(p);
    const StepExecutor* ex = e.Executor(p);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->Primitive(), p);
    // A step whose member is another primitive's.
    recipespec::InstallStep other;
    // Sets the parameters of a primitive that none of the ten serves. Each executor must notice
    // that its own member is absent and say so under its own name instead of reading it.
    other.unpack = recipespec::UnpackStep{};
    EXPECT_EQ(ex->Execute(Context(), other, env).message(), p + ": step parameters missing");
  }
  // Registering again replaces in place.
  e.Register(std::make_shared<AcceptEULAExecutor>());
  // The same ten names in the same places: a repeated registration must not append a second
  // accept_eula.
  EXPECT_EQ(e.Primitives(), order);
}

// Calls the executors directly, each with an environment that lacks one thing it needs.
TEST(NewEngineTest, PreconditionsAreCheckedBeforeAnyClientIsUsed) {
  Engine e = NewEngine();
  TempDir tmp;
  struct Case {
    const char* name;
    recipespec::InstallStep step;
    // May be null, when the plain environment already lacks what the step needs, as with the app
    // update that has had no bootstrap.
    std::function<void(ExecEnv&)> edit;
    std::string want;
  };
  // Builds a step with one member set from inside the table, where statements cannot be written.
  auto step = [](auto setter) {
    recipespec::InstallStep s;
    setter(s);
    return s;
  };
  const Case cases[] = {
      {"steamcmd without cache", step([](auto& s) { s.ensure_steamcmd = recipespec::EnsureSteamCMDStep{}; }),
       [](ExecEnv& v) { v.cache_dir.clear(); }, "ensure_steamcmd: no cache dir configured"},
      {"app update first", step([](auto& s) { s.steam_app_update = recipespec::SteamAppUpdateStep{}; }),
       nullptr, "steam_app_update: steamcmd not bootstrapped (an ensure_steamcmd step must run first)"},
      {"native without server dir", step([](auto& s) {
         // The digest is just 64 characters of the right length for SHA-256; the step fails before
         // a download could be compared with it.
         s.native_download = recipespec::NativeDownloadStep{
             "https://example.com/a.zip", std::string(64, 'a'), "zip", "", {"example.com"}, 0};
       }),
       [](ExecEnv& v) { v.server_dir.clear(); }, "native_download: no server dir configured"},
      {"pack without server dir", step([](auto& s) {
         s.server_pack = recipespec::ServerPackStep{
             "https://example.com/a.zip", std::string(64, 'a'), "zip", "fabric", "", "", {"example.com"}, 0};
       }),
       [](ExecEnv& v) { v.server_dir.clear(); }, "server_pack: no server dir configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnv env;
    env.server_dir = (tmp / "s").string();
    env.cache_dir = (tmp / "cache").string();
    if (c.edit) c.edit(env);
    // No engine is in between, so the message has no recipe or step in front, unlike in the tests
    // above.
    EXPECT_EQ(e.Executor(c.step.Primitive())->Execute(Context(), c.step, env).message(), c.want);
  }
  // Neither the server directory nor the cache may have been created by a step that was refused.
  EXPECT_TRUE(fakepub::ListDir(tmp.Path()).empty());
}

TEST(PackExecutorsTest, RecordTheLaunchFilesAndReplaceTheServerDirectory) {
  fakepub::FakeHost host;
  TempDir tmp;
  const std::string forge = "libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt";
  // Everything lies below pack/, and the recipe names that as its subdir, so pack/mods/a.jar must
  // end up as mods/a.jar and the launch jar at the top.
  const std::string fabric_pack =
      fakepub::MakeArchive({{"pack/fabric-server-launch.jar", {"jar"}}, {"pack/mods/a.jar", {"a"}}}, "zip");
  const std::string forge_pack = fakepub::MakeArchive({{forge, {"-Dx"}}}, "tar.gz");
  const std::string native_tar =
      fakepub::MakeArchive({{"srv/bin/game", {"#!/bin/sh\n", fs::perms(0755)}}}, "tar.xz");
  host.Serve("/fabric.zip", fabric_pack);
  host.Serve("/forge.tar.gz", forge_pack);
  host.Serve("/game.tar.xz", native_tar);
  // Digests are computed from the very bytes being served, so verification passes without fixed
  // values in the test.
  auto sha = [](const std::string& b) { return DigestHex(DigestAlgo::kSha256, b); };
  const std::string h = host.Base();

  const std::string yaml =
      "recipe_format: 1\nid: packs\nname: P\ninstall:\n"
      "  - server_pack: {url: \"" +
      h + "/fabric.zip\", sha256: " + sha(fabric_pack) +
      ", archive_format: zip, loader: fabric, subdir: pack, allowed_hosts: [127.0.0.1]}\n"
      "run:\n  exe: x\n  stop: [{type: kill}]\n";
  ExecEnv env;
  env.server_dir = (tmp / "fabric").string();
  Error err = NewEngine().Install(Context(), Parse(yaml), env);
  ASSERT_TRUE(err.ok()) << err.message();
  // The whole map is compared: a fabric pack records its jar, relative to the server directory,
  // and no argument file.
  EXPECT_EQ(env.runtime_paths,
            (std::map<std::string, std::string>{{"server_pack_jar", "fabric-server-launch.jar"}}));
  EXPECT_EQ(fakepub::ListDir(tmp / "fabric"),
            (Strings{".native-install", "fabric-server-launch.jar", "mods"}));

  // Two steps write to one directory: the pack first, then the native archive that replaces it.
  const std::string forge_yaml =
      "recipe_format: 1\nid: packs\nname: P\ninstall:\n"
      "  - server_pack: {url: \"" +
      h + "/forge.tar.gz\", sha256: " + sha(forge_pack) +
      ", archive_format: tar.gz, loader: forge, allowed_hosts: [127.0.0.1]}\n"
      "  - native_download: {url: \"" +
      h + "/game.tar.xz\", sha256: " + sha(native_tar) +
      ", archive_format: tar.xz, subdir: srv, allowed_hosts: [127.0.0.1]}\n"
      "run:\n  exe: x\n  stop: [{type: kill}]\n";
  // Starts from an empty environment, so that the jar recorded by the fabric install cannot show
  // up in the next comparison.
  env = ExecEnv();
  env.server_dir = (tmp / "forge").string();
  err = NewEngine().Install(Context(), Parse(forge_yaml), env);
  ASSERT_TRUE(err.ok()) << err.message();
  // The entry recorded by the first step is still there after the second, although the libraries
  // directory it points into is gone from the listing below.
  EXPECT_EQ(env.runtime_paths, (std::map<std::string, std::string>{{"server_pack_args", forge}}));
  // The native archive then owns the directory entirely.
  EXPECT_EQ(fakepub::ListDir(tmp / "forge"), (Strings{".native-install", "bin"}));

  // Off the step's list: refused before any request.
  const int before = host.Total();
  // The address and digest are the valid ones from before; only the list of hosts differs, so that
  // alone must cause the refusal.
  const std::string off_list =
      "recipe_format: 1\nid: packs\nname: P\ninstall:\n"
      "  - native_download: {url: \"" +
      h + "/game.tar.xz\", sha256: " + sha(native_tar) +
      ", archive_format: tar.xz, allowed_hosts: [example.com]}\n"
      "run:\n  exe: x\n  stop: [{type: kill}]\n";
  env = ExecEnv();
  env.server_dir = (tmp / "other").string();
  EXPECT_EQ(NewEngine().Install(Context(), Parse(off_list), env).message(),
            "recipes: packs: step 0 (native_download): install: native_download: refusing download from "
            "non-allowlisted host \"127.0.0.1\"");
  // Comparing with the count taken before shows that the refusal came without contacting the host,
  // and the next check that no directory was made for it.
  EXPECT_EQ(host.Total(), before);
  EXPECT_FALSE(fs::exists(tmp / "other"));
}

}  // namespace
}  // namespace hv::recipes
