/*
 * Checks token expansion, the platform rule for program paths and the assembly of a launch Spec.
 * TestEnv supplies the small environment used by the expansion tables and several Spec tests,
 * while the checks for absent maps and huge timeouts start from an empty ExecEnv. The failure
 * tables compare whole error texts, so a change of wording, order or quoting in ExpandRun or
 * BuildRunSpec shows up here. Program paths in a Spec are compared through NativeExe, because the
 * expected text depends on the platform of the build.
 */
#include "recipes/runspec.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recipespec/builtin.h"
#include "recipespec/recipespec.h"

namespace hv::recipes {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

ExecEnv TestEnv() {
  ExecEnv env;
  env.server_dir = "/srv/demo";
  env.runtime_paths = {{"java", "/opt/jdk-21"}, {"server_pack_jar", "pack/launch.jar"}};
  // "empty" is present with no text, so it resolves instead of failing. "loop" holds a token
  // itself, which exposes a second scan: that would give "1" rather than "{config:x}".
  env.config_values = {{"max_ram_mb", "4096"}, {"x", "1"}, {"empty", ""}, {"loop", "{config:x}"}};
  return env;
}

TEST(ExpandRunTest, ReplacesRunTokensOnly) {
  const ExecEnv env = TestEnv();
  struct Case {
    std::string tmpl, want;
  };
  // Shapes that miss the pattern pass through without an error: another word before the colon, an
  // empty name, a space in the name, a missing closing brace, a capital letter in the word.
  const Case cases[] = {
      {"{runtime:java}/bin/java.exe", "/opt/jdk-21/bin/java.exe"},
      {"-Xmx{config:max_ram_mb}M", "-Xmx4096M"},
      {"{config:x}{config:x}", "11"},
      {"[{config:empty}]", "[]"},
      {"{runtime:server_pack_jar}", "pack/launch.jar"},
      // Not run tokens: left exactly as written.
      {"say {message}", "say {message}"},
      {"{env:HOME} {config:} {config:bad name} {runtime:java",
       "{env:HOME} {config:} {config:bad name} {runtime:java"},
      {"{Config:x} { config:x}", "{Config:x} { config:x}"},
      // A substituted value is not scanned again.
      {"{config:loop}", "{config:x}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto r = ExpandRun(c.tmpl, env);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ExpandRunTest, ListsEveryUnresolvedTokenInByteOrder) {
  const ExecEnv env = TestEnv();
  struct Case {
    std::string tmpl, want;
  };
  // Repeats are kept, so b, a, b is listed as a, b, b. The template is quoted with its tab shown
  // as \t, and a token that does resolve, such as {config:x} in the third case, is left out of the
  // list.
  const Case cases[] = {
      {"{config:a}{config:b}",
       "run template: unresolved token(s) [{config:a} {config:b}] in \"{config:a}{config:b}\""},
      {"{config:b} {config:a} {config:b}",
       "run template: unresolved token(s) [{config:a} {config:b} {config:b}] in \"{config:b} {config:a} "
       "{config:b}\""},
      {"{runtime:steam}\t{config:x}",
       "run template: unresolved token(s) [{runtime:steam}] in \"{runtime:steam}\\t{config:x}\""},
      // A runtime name is not a configuration value, nor the other way round.
      {"{config:java} {runtime:x}",
       "run template: unresolved token(s) [{config:java} {runtime:x}] in \"{config:java} {runtime:x}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto r = ExpandRun(c.tmpl, env);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Both maps absent: nothing resolves.
  auto none = ExpandRun("{runtime:java}", ExecEnv{});
  // With no entries in either map the lookup fails just as it does for a missing name.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "run template: unresolved token(s) [{runtime:java}] in \"{runtime:java}\"");
}

TEST(ExePathTest, OneRulePerPlatform) {
  // The platform is passed as a flag, so both rules are tested whatever system runs the test.
  EXPECT_EQ(ExePathFor("C:/rt/jdk/bin/java.exe", true), "C:\\rt\\jdk\\bin\\java.exe");
  EXPECT_EQ(ExePathFor("/opt/jdk/bin/java.exe", false), "/opt/jdk/bin/java");
  EXPECT_EQ(ExePathFor("/opt/jdk/bin/java", false), "/opt/jdk/bin/java");
  EXPECT_EQ(ExePathFor("./start.sh", false), "./start.sh");
  EXPECT_EQ(ExePathFor("bin/run.exe.sh", false), "bin/run.exe.sh");
  // Off Windows a backslash is an ordinary character and is not turned into a slash.
  EXPECT_EQ(ExePathFor("a\\b/c", false), "a\\b/c");
#if defined(_WIN32)
  EXPECT_EQ(NativeExe("a/b.exe"), "a\\b.exe");
#else
  EXPECT_EQ(NativeExe("a/b.exe"), "a/b");
#endif
}

recipespec::Recipe BuiltinJava() {
  auto r = recipespec::Parse(recipespec::BuiltinRecipes().at("minecraft-java.yaml"));
  // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a Recipe.
  // This records the failure and lets the caller go on with an empty Recipe.
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? *r : recipespec::Recipe{};
}

TEST(BuildRunSpecTest, MinecraftJava) {
  const ExecEnv env = TestEnv();
  auto spec = BuildRunSpec("srv-42", BuiltinJava(), env);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->server_id, "srv-42");
  EXPECT_EQ(spec->dir, "/srv/demo");
  EXPECT_EQ(spec->exe, NativeExe("/opt/jdk-21/bin/java.exe"));
#if !defined(_WIN32)
  // A literal path, so that the check does not rest on NativeExe alone.
  EXPECT_EQ(spec->exe, "/opt/jdk-21/bin/java");
#endif
  EXPECT_EQ(spec->args, (Strings{"-Xms1G", "-Xmx4096M", "-jar", "server.jar", "nogui"}));
  EXPECT_TRUE(spec->env.empty());
  // Has to end the test on failure, since the lines below index into the list.
  ASSERT_EQ(spec->stop.size(), 2u);
  EXPECT_EQ(spec->stop[0].kind, supervisor::StopKind::kStdin);
  EXPECT_EQ(spec->stop[0].command, "stop");
  EXPECT_EQ(spec->stop[0].timeout, 15s);
  EXPECT_EQ(spec->stop[1].kind, supervisor::StopKind::kKill);
  EXPECT_EQ(spec->stop[1].command, "");
  EXPECT_EQ(spec->stop[1].timeout, 0s);
  EXPECT_FALSE(spec->autostart);
  EXPECT_FALSE(spec->console_writer);
}

TEST(BuildRunSpecTest, ArgsKeepSlashesAndEnvIsSortedByKey) {
  recipespec::Recipe r;
  r.id = "demo";
  r.run.exe = "bin/{config:x}/server";
  r.run.args = {"a/b", "{runtime:java}/lib", "{message}"};
  // Written out of order: the result must be A, B, EMPTY, a, because capitals (from 0x41) come
  // before lower case (from 0x61) in byte order.
  r.run.env = {{"B", "2"}, {"A", "{config:x}"}, {"a", "lower"}, {"EMPTY", "{config:empty}"}};
  r.run.stop = {{.type = "signal", .command = "", .timeout_s = 3},
                {.type = "stdin", .command = "save-all", .timeout_s = 86400},
                {.type = "kill"}};
  auto spec = BuildRunSpec("id", r, TestEnv());
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->exe, NativeExe("bin/1/server"));
  EXPECT_EQ(spec->args, (Strings{"a/b", "/opt/jdk-21/lib", "{message}"}));
  EXPECT_EQ(spec->env, (Strings{"A=1", "B=2", "EMPTY=", "a=lower"}));
  ASSERT_EQ(spec->stop.size(), 3u);
  EXPECT_EQ(spec->stop[0].kind, std::nullopt);  // carried as an unknown kind; the supervisor skips it
  EXPECT_EQ(spec->stop[0].timeout, 3s);
  EXPECT_EQ(spec->stop[1].timeout, 24h);
}

TEST(BuildRunSpecTest, HugeStopTimeoutsDoNotOverflow) {
  recipespec::Recipe r;
  r.run.exe = "x";
  r.run.stop = {{.type = "stdin", .timeout_s = INT64_MAX}, {.type = "kill", .timeout_s = INT64_MIN}};
  auto spec = BuildRunSpec("id", r, ExecEnv{});
  ASSERT_TRUE(spec.ok());
  // INT64_MAX seconds are cut to 9223372036, about 292 years, which is still above the 100 years
  // compared here. Without the clamp, the multiplication to nanoseconds would overflow a signed
  // integer.
  EXPECT_GT(spec->stop[0].timeout, std::chrono::hours(24 * 365 * 100));
  EXPECT_LT(spec->stop[1].timeout, 0s);
}

TEST(BuildRunSpecTest, TheFirstFailureEndsIt) {
  struct Case {
    const char* name;
    std::string exe;
    Strings args;
    recipespec::StringMap env;
    std::string want;
  };
  const std::string unresolved = "run template: unresolved token(s) [{config:nope}] in \"{config:nope}\"";
  // The first case also has a bad argument and the third a bad environment value, yet the error
  // names only the earlier field. In the last case Z is written first, but the map visits M first,
  // so M is reported.
  const Case cases[] = {
      {"exe", "{config:nope}", {"{config:nope}"}, {}, "recipes: demo: run.exe: " + unresolved},
      {"second arg",
       "ok",
       {"fine", "{config:nope}", "{runtime:nope}"},
       {},
       "recipes: demo: run.args[1]: " + unresolved},
      {"args before env",
       "ok",
       {"{config:nope}"},
       {{"A", "{config:nope}"}},
       "recipes: demo: run.args[0]: " + unresolved},
      {"env in key order",
       "ok",
       {},
       {{"Z", "{runtime:nope}"}, {"M", "{config:nope}"}},
       "recipes: demo: run.env[M]: " + unresolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recipespec::Recipe r;
    r.id = "demo";
    r.run.exe = c.exe;
    r.run.args = c.args;
    r.run.env = c.env;
    auto spec = BuildRunSpec("server-id", r, TestEnv());
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().message(), c.want);
    // The prefix wraps the error rather than replacing it: the cause keeps ExpandRun's own text.
    EXPECT_EQ(spec.error().cause().message(), unresolved);
  }
}

}  // namespace
}  // namespace hv::recipes
