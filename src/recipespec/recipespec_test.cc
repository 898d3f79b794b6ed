/*
 * Tests how an install step names its primitive and which recipes Validate accepts or refuses.
 * Both table tests take a fresh recipe from ValidRecipe, apply one case's mutation and validate
 * the result, so cases share no state and may stand in any order. The refusal table compares
 * field, index, message and full text, which makes the order of the checks and their exact wording
 * part of the contract. The acceptance table holds values that lie just inside the limits or that
 * Validate leaves alone. A new rule in Validate usually needs a case in each table, and
 * ValidRecipe must still pass it.
 */
#include "recipespec/recipespec.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace hv::recipespec {
namespace {

// Has the 64 hex characters the sha256 checks ask for. Validate looks at the form of a digest, so
// it need not match any real download.
const std::string kSHA(64, 'a');

// A recipe that passes every check, to be broken one way at a time.
Recipe ValidRecipe() {
  // Members not set below keep their initializers. An empty run.exe, summary or license does not
  // matter here, because Validate leaves those sections to the code that uses them.
  Recipe r;
  r.recipe_format = 1;
  r.id = "demo-1";
  r.name = "Demo";
  InstallStep game;
  game.mojang_java_server = MojangJavaServerStep{"latest_release"};
  InstallStep java;
  java.ensure_runtime = EnsureRuntimeStep{"java", 21};
  InstallStep native;
  // Filled by position: url, sha256, archive_format, subdir, allowed_hosts, size. Most of these
  // are strings, so reordering the members of the record would still compile and put values in the
  // wrong place.
  native.native_download = NativeDownloadStep{"https://h/x.zip", kSHA, "zip", "mods", {"h"}, 0};
  InstallStep pack;
  // Also filled by position, with loader between archive_format and subdir, and server_jar after
  // subdir. Both optional paths are set so that the cases can break either one.
  pack.server_pack =
      ServerPackStep{"https://h/p.zip", kSHA, "tar.gz", "fabric", "srv", "srv/a.jar", {"h"}, 0};
  // The order is relied on by the tables, which reach steps by number: 0 is the game, 1 the Java
  // runtime, 2 the native download, 3 the server pack. Add new steps at the end, or the indexes in
  // the cases change meaning.
  r.install = {game, java, native, pack};
  r.runtime = Runtime{"java", 21};
  // The two names differ, as duplicates are refused. The second port sits on the lowest allowed
  // number, 1024, and carries a count, so a case can turn the count negative or zero.
  r.ports = {Port{.name = "game", .proto = "tcp", .default_port = 25565},
             Port{.name = "voice", .proto = "udp", .default_port = 1024, .count = 2}};
  // The smallest ladder with a step before the kill: it must end in kill, and kill may appear
  // once.
  r.run.stop = {StopStep{.type = "stdin", .command = "stop", .timeout_s = 15}, StopStep{.type = "kill"}};
  // Must come before the tick query is assigned, since the next statement reaches through this
  // optional and doing that while it is empty is undefined behaviour.
  r.command_channel = CommandChannel{.type = "stdin"};
  // Both patterns are given because tps_is_target requires the pair, and each has one group around
  // its number. reply_timeout_s stays 0, which is inside the allowed 0..10 and stands for the
  // default wait.
  r.command_channel->tick_query = TickQuery{
      .command = "tick query",
      .min_interval_s = 60,
      .tps_pattern = R"(Target tick rate: (\d+\.\d+) per second\.)",
      .mspt_pattern = R"(Average time per tick: (\d+\.\d+)ms)",
      .tps_is_target = true,
      .min_game_version = "1.20.3",
  };
  return r;
}

// Returns a reference into r, so a case edits the recipe in place. Neither optional is checked:
// call it only while the command channel and its tick query are both present, as they are in
// ValidRecipe.
TickQuery& Tick(Recipe& r) { return *r.command_channel->tick_query; }

// Walks one step from no member to one to two, expecting a name only in the middle state. Records
// left at their defaults suffice, because presence of the optional counts and not its content.
TEST(PrimitiveTest, NamesTheOnePresentMember) {
  InstallStep s;
  EXPECT_EQ(s.Primitive(), "");
  s.accept_eula = AcceptEULAStep{};
  EXPECT_EQ(s.Primitive(), "accept_eula");
  // A second member makes the choice ambiguous, so the name goes back to empty instead of picking
  // the first.
  s.ensure_steamcmd = EnsureSteamCMDStep{};
  EXPECT_EQ(s.Primitive(), "");
  InstallStep t;
  t.unpack = UnpackStep{};
  EXPECT_EQ(t.Primitive(), "unpack");
  InstallStep u;
  u.steamcmd = SteamCMDStep{};
  EXPECT_EQ(u.Primitive(), "steamcmd");
}

// The baseline for both tables. If this fails, look here first: a refusal case may then be
// reporting a fault of ValidRecipe and not the one it introduced.
TEST(ValidateTest, AcceptsAValidRecipe) { EXPECT_FALSE(ValidRecipe().Validate()); }

TEST(ValidateTest, RefusesWithFieldIndexAndMessage) {
  struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because the cases that use the step helper
    // capture it.
    std::function<void(Recipe&)> mutate;
    const char* field;
    // Position of the offending step or port, counted from 0. It stays 0 for sections that are not
    // lists of these, including run.stop.
    int64_t index;
    std::string msg;
  };
  // Uses at() so that a wrong index in a case throws and fails the test instead of writing outside
  // the vector. The cases hold this lambda by reference, so it must be declared before them and
  // live as long.
  auto step = [](Recipe& r, size_t i) -> InstallStep& { return r.install.at(i); };
  // Most cases break one rule. Those with two faults pin which check runs first: format 2 with an
  // empty id must report recipe_format. The line feed cases require the whole string to match, so
  // 64 valid digits plus "\n" is still refused. The invalid regex cases include the regex engine's
  // own diagnostic, so their expected text depends on that engine.
  const Case cases[] = {
      {"format 0", [](Recipe& r) { r.recipe_format = 0; }, "recipe_format", 0,
       "unsupported recipe_format (this agent speaks format 1)"},
      {"format 2 before a missing id", [](Recipe& r) { r.recipe_format = 2, r.id.clear(); }, "recipe_format",
       0, "unsupported recipe_format (this agent speaks format 1)"},
      {"missing id", [](Recipe& r) { r.id.clear(); }, "id", 0, "missing recipe id"},
      {"upper-case id", [](Recipe& r) { r.id = "Demo"; }, "id", 0, "id must be lowercase [a-z0-9-]"},
      {"id with a line feed", [](Recipe& r) { r.id = "demo\n"; }, "id", 0, "id must be lowercase [a-z0-9-]"},
      {"id with underscore", [](Recipe& r) { r.id = "a_b"; }, "id", 0, "id must be lowercase [a-z0-9-]"},
      {"missing name", [](Recipe& r) { r.name.clear(); }, "name", 0, "missing recipe name"},
      {"no install steps", [](Recipe& r) { r.install.clear(); }, "install", 0,
       "at least one install step is required"},
      {"empty step", [&](Recipe& r) { step(r, 2) = InstallStep{}; }, "install", 2,
       "step must select exactly one whitelisted primitive"},
      {"two members", [&](Recipe& r) { step(r, 1).mojang_java_server = MojangJavaServerStep{}; }, "install",
       1, "step must select exactly one whitelisted primitive"},
      {"java 11", [&](Recipe& r) { step(r, 1).ensure_runtime->major = 11; }, "install", 1,
       "ensure_runtime java major must be one of 8|17|21|25, got 11"},
      {"native without url", [&](Recipe& r) { step(r, 2).native_download->url.clear(); }, "install", 2,
       "native_download requires a url"},
      {"native rar", [&](Recipe& r) { step(r, 2).native_download->archive_format = "rar"; }, "install", 2,
       "native_download archive_format must be one of zip|tar.gz|tar.xz, got \"rar\""},
      {"native short sha", [&](Recipe& r) { step(r, 2).native_download->sha256 = "abc"; }, "install", 2,
       "native_download requires a 64-char hex sha256 (the agent never installs unverified bytes)"},
      {"native sha with line feed",
       [&](Recipe& r) { step(r, 2).native_download->sha256 = std::string(64, 'a') + "\n"; }, "install", 2,
       "native_download requires a 64-char hex sha256 (the agent never installs unverified bytes)"},
      {"native no hosts", [&](Recipe& r) { step(r, 2).native_download->allowed_hosts.clear(); }, "install", 2,
       "native_download requires a non-empty allowed_hosts list"},
      {"native url before format",
       [&](Recipe& r) {
         // Both fields are now bad, and the url must be the one reported because it is checked
         // before the archive format.
         step(r, 2).native_download->url.clear();
         step(r, 2).native_download->archive_format.clear();
       },
       "install", 2, "native_download requires a url"},
      {"native subdir escapes", [&](Recipe& r) { step(r, 2).native_download->subdir = "a/../b"; }, "install",
       2, "native_download subdir must be a relative, non-escaping path"},
      {"native subdir backslash escape", [&](Recipe& r) { step(r, 2).native_download->subdir = "..\\x"; },
       "install", 2, "native_download subdir must be a relative, non-escaping path"},
      {"native subdir space then escape", [&](Recipe& r) { step(r, 2).native_download->subdir = " ../x"; },
       "install", 2, "native_download subdir must be a relative, non-escaping path"},
      {"native subdir spaces only", [&](Recipe& r) { step(r, 2).native_download->subdir = "   "; }, "install",
       2, "native_download subdir must be a relative, non-escaping path"},
      {"native subdir no-break space then escape",
       [&](Recipe& r) { step(r, 2).native_download->subdir = "\xC2\xA0../x"; }, "install", 2,
       "native_download subdir must be a relative, non-escaping path"},
      {"native subdir absolute", [&](Recipe& r) { step(r, 2).native_download->subdir = "/etc"; }, "install",
       2, "native_download subdir must be a relative, non-escaping path"},
      {"native subdir leading backslash", [&](Recipe& r) { step(r, 2).native_download->subdir = "\\x"; },
       "install", 2, "native_download subdir must be a relative, non-escaping path"},
      {"pack loader", [&](Recipe& r) { step(r, 3).server_pack->loader = "quilt"; }, "install", 3,
       "server_pack loader must be one of fabric|forge|neoforge (modern Forge/NeoForge launch via the "
       "generated "
       "unix_args.txt; legacy Forge is unsupported), got \"quilt\""},
      {"pack sha before loader",
       [&](Recipe& r) {
         // With digest and loader both empty, the digest is reported. Together with the next case
         // this fixes the order digest, loader, hosts.
         step(r, 3).server_pack->sha256.clear();
         step(r, 3).server_pack->loader.clear();
       },
       "install", 3, "server_pack requires a 64-char hex sha256 (the agent never installs unverified bytes)"},
      {"pack loader before hosts",
       [&](Recipe& r) {
         step(r, 3).server_pack->loader.clear();
         step(r, 3).server_pack->allowed_hosts.clear();
       },
       "install", 3,
       "server_pack loader must be one of fabric|forge|neoforge (modern Forge/NeoForge launch via the "
       "generated "
       "unix_args.txt; legacy Forge is unsupported), got \"\""},
      {"pack subdir before jar",
       [&](Recipe& r) {
         // Both paths escape, one by climbing and one by being absolute; subdir is checked first.
         step(r, 3).server_pack->subdir = "..";
         step(r, 3).server_pack->server_jar = "/x";
       },
       "install", 3, "server_pack subdir must be a relative, non-escaping path"},
      {"pack jar", [&](Recipe& r) { step(r, 3).server_pack->server_jar = "../a.jar"; }, "install", 3,
       "server_pack server_jar must be a relative, non-escaping path"},
      {"pack format", [&](Recipe& r) { step(r, 3).server_pack->archive_format = "TAR.GZ"; }, "install", 3,
       "server_pack archive_format must be one of zip|tar.gz|tar.xz, got \"TAR.GZ\""},
      {"step errors come in step order",
       [&](Recipe& r) {
         // Faults in two steps: the lower index wins, so the result names step 1 although step 2
         // is broken as well.
         step(r, 1).ensure_runtime->major = 9;
         step(r, 2).native_download->url.clear();
       },
       "install", 1, "ensure_runtime java major must be one of 8|17|21|25, got 9"},
      {"runtime major", [](Recipe& r) { r.runtime->major = 7; }, "runtime", 0,
       "runtime java major must be one of 8|17|21|25, got 7"},
      {"port without name", [](Recipe& r) { r.ports[1].name.clear(); }, "ports", 1, "port name is required"},
      {"duplicate port", [](Recipe& r) { r.ports[1].name = "game"; }, "ports", 1,
       "duplicate port name \"game\""},
      {"port proto", [](Recipe& r) { r.ports[0].proto = "TCP"; }, "ports", 0,
       "proto must be tcp or udp, got \"TCP\""},
      {"port 1023", [](Recipe& r) { r.ports[0].default_port = 1023; }, "ports", 0,
       "default port must be in 1024..65535, got 1023"},
      {"port 65536", [](Recipe& r) { r.ports[1].default_port = 65536; }, "ports", 1,
       "default port must be in 1024..65535, got 65536"},
      {"negative count", [](Recipe& r) { r.ports[1].count = -1; }, "ports", 1, "count must be positive"},
      {"empty stop ladder", [](Recipe& r) { r.run.stop.clear(); }, "run.stop", 0,
       "stop ladder must end in {type: kill}"},
      {"ladder ending in stdin",
       [](Recipe& r) {
         // A kill is present but not last, which shows that the check looks at the final step and
         // not merely for a kill somewhere.
         r.run.stop = {StopStep{.type = "kill"}, StopStep{.type = "stdin", .command = "stop"}};
       },
       "run.stop", 0, "stop ladder must end in {type: kill}"},
      {"ladder ending in KILL", [](Recipe& r) { r.run.stop = {StopStep{.type = "KILL"}}; }, "run.stop", 0,
       "stop ladder must end in {type: kill}"},
      {"two kills",
       [](Recipe& r) {
         // The last step is a kill, so the ending rule passes and the separate rule on repeated
         // kills has to catch this.
         r.run.stop = {StopStep{.type = "kill"}, StopStep{.type = "kill"}};
       },
       "run.stop", 0, "kill appears exactly once, as the final stop step"},
      {"ladder before tick query",
       [](Recipe& r) {
         // The ladder fault must hide the tick query fault, since the tick query is checked last.
         r.run.stop.clear();
         Tick(r).command.clear();
       },
       "run.stop", 0, "stop ladder must end in {type: kill}"},
      {"tick query without command", [](Recipe& r) { Tick(r).command = "  "; }, "command_channel.tick_query",
       0, "tick_query requires a command"},
      {"tick query interval 0", [](Recipe& r) { Tick(r).min_interval_s = 0; }, "command_channel.tick_query",
       0, "tick_query min_interval_s must be at least 1, got 0"},
      {"tick reply timeout negative", [](Recipe& r) { Tick(r).reply_timeout_s = -1; },
       "command_channel.tick_query", 0, "tick_query reply_timeout_s must be in 0..10, got -1"},
      {"tick reply timeout 11", [](Recipe& r) { Tick(r).reply_timeout_s = 11; }, "command_channel.tick_query",
       0, "tick_query reply_timeout_s must be in 0..10, got 11"},
      {"tick query without patterns",
       [](Recipe& r) {
         Tick(r).tps_pattern.clear();
         Tick(r).mspt_pattern.clear();
         // Cleared as well, because a target rate without patterns would break a second rule and
         // make the expected message depend on which of the two is checked first.
         Tick(r).tps_is_target = false;
       },
       "command_channel.tick_query", 0, "tick_query requires a tps_pattern or an mspt_pattern"},
      {"tps pattern invalid", [](Recipe& r) { Tick(r).tps_pattern = "TPS: ([0-9.]+"; },
       "command_channel.tick_query", 0,
       "tick_query tps_pattern is not a valid regex: missing ): TPS: ([0-9.]+"},
      {"mspt pattern with a Perl-only construct",
       [](Recipe& r) { Tick(r).mspt_pattern = R"((?<=avg )(\d+))"; }, "command_channel.tick_query", 0,
       "tick_query mspt_pattern is not a valid regex: invalid perl operator: (?<"},
      {"mspt pattern without a group", [](Recipe& r) { Tick(r).mspt_pattern = R"(\d+\.\dms)"; },
       "command_channel.tick_query", 0, "tick_query mspt_pattern must capture the number in its first group"},
      {"target rate without mspt", [](Recipe& r) { Tick(r).mspt_pattern.clear(); },
       "command_channel.tick_query", 0,
       "tick_query tps_is_target needs both a tps_pattern and an mspt_pattern"},
      {"target rate without tps", [](Recipe& r) { Tick(r).tps_pattern.clear(); },
       "command_channel.tick_query", 0,
       "tick_query tps_is_target needs both a tps_pattern and an mspt_pattern"},
      {"game version not dotted", [](Recipe& r) { Tick(r).min_game_version = "23w43a"; },
       "command_channel.tick_query", 0,
       "tick_query min_game_version must be dotted numbers such as 1.20.3, got \"23w43a\""},
      {"game version with a trailing dot", [](Recipe& r) { Tick(r).min_game_version = "1.20."; },
       "command_channel.tick_query", 0,
       "tick_query min_game_version must be dotted numbers such as 1.20.3, got \"1.20.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recipe for each case, so a mutation cannot leak into the next one.
    Recipe r = ValidRecipe();
    c.mutate(r);
    Error err = r.Validate();
    // A fatal assertion, since the lines below need an error to inspect. It leaves the whole test,
    // so later cases do not run once one is wrongly accepted.
    ASSERT_TRUE(err);
    const auto* v = err.As<ValidationError>();
    // Also fatal, because v is dereferenced next.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, c.field);
    EXPECT_EQ(v->index, c.index);
    EXPECT_EQ(v->msg, c.msg);
    // The text joins field and message and leaves the index out. A missing id gives "recipespec:
    // invalid id: missing recipe id".
    EXPECT_EQ(err.message(), "recipespec: invalid " + std::string(c.field) + ": " + c.msg);
  }
}

// Guards against checks that are too strict. Several entries are the accepted neighbours of
// refused values: ports 1024 and 65535 against 1023 and 65536, or count 0 against -1.
TEST(ValidateTest, AcceptsTheBoundariesAndUnusedPrimitives) {
  struct Case {
    const char* name;
    std::function<void(Recipe&)> mutate;
  };
  const Case cases[] = {
      {"port 1024 and 65535",
       [](Recipe& r) { r.ports[0].default_port = 1024, r.ports[1].default_port = 65535; }},
      {"count 0", [](Recipe& r) { r.ports[1].count = 0; }},
      {"no command channel", [](Recipe& r) { r.command_channel.reset(); }},
      {"no tick query", [](Recipe& r) { r.command_channel->tick_query.reset(); }},
      {"tick query of mspt only, any version, longest reply wait",
       [](Recipe& r) {
         // Replaces the whole record, so tps_is_target returns to false and min_game_version to
         // empty; a leftover true would demand a tps_pattern. The interval 1 and timeout 10 are
         // the limits. The leading (?:x)? does not capture, so in "x20.5/" the first group is
         // 20.5.
         Tick(r) = TickQuery{.command = "mspt",
                             .min_interval_s = 1,
                             .reply_timeout_s = 10,
                             .mspt_pattern = "(?:x)?([0-9.,]+)/"};
       }},
      {"tick query of tps only",
       [](Recipe& r) {
         // The counterpart with the other pattern alone, again relying on tps_is_target falling
         // back to false.
         Tick(r) = TickQuery{.command = "tps", .min_interval_s = 30, .tps_pattern = "TPS: (\\d+)"};
       }},
      {"no ports, no runtime", [](Recipe& r) { r.ports.clear(), r.runtime.reset(); }},
      {"runtime type unchecked", [](Recipe& r) { r.runtime->type = "dotnet"; }},
      {"stdin without command",
       [](Recipe& r) {
         r.run.stop = {StopStep{.type = "stdin"}, StopStep{.type = "kill"}};
       }},
      {"unknown stop kinds",
       [](Recipe& r) {
         // An unknown kind passes here because such steps are skipped when the server is stopped;
         // the closing kill is still required.
         r.run.stop = {StopStep{.type = "signal"}, StopStep{.type = "kill"}};
       }},
      {"subdir mods/..", [](Recipe& r) { r.install[2].native_download->subdir = "mods/.."; }},
      {"subdir with dots in a name", [](Recipe& r) { r.install[2].native_download->subdir = "a..b"; }},
      {"no subdir or jar",
       [](Recipe& r) {
         // Both paths are optional, so empty means not given and the path check must not refuse
         // it, unlike a subdir made of spaces.
         r.install[3].server_pack->subdir.clear();
         r.install[3].server_pack->server_jar.clear();
       }},
      {"upper-case sha", [](Recipe& r) { r.install[2].native_download->sha256 = std::string(64, 'F'); }},
      {"java 8, 17, 25",
       [](Recipe& r) {
         // Covers the allowed majors that ValidRecipe does not use. The step says 8, the runtime
         // section 17 and the added step 25, so this also shows that the two places need not
         // agree.
         r.install[1].ensure_runtime->major = 8;
         r.runtime->major = 17;
         InstallStep s;
         s.ensure_runtime = EnsureRuntimeStep{"java", 25};
         r.install.push_back(s);
       }},
      {"steps the engine does not run",
       [](Recipe& r) {
         // Each step has exactly one member present, which is all that is required of these four
         // primitives: an app_id of 0 or an empty url is accepted.
         InstallStep a, b, c, d;
         a.steamcmd = SteamCMDStep{};
         b.steam_user_login = SteamUserLoginStep{};
         c.fetch = FetchStep{};
         d.unpack = UnpackStep{};
         // Appended at the end so that the existing steps keep their positions.
         r.install.insert(r.install.end(), {a, b, c, d});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recipe r = ValidRecipe();
    c.mutate(r);
    Error err = r.Validate();
    // Not fatal, so the remaining cases still run, and the message tells which check refused the
    // recipe.
    EXPECT_FALSE(err) << err.message();
  }
}

}  // namespace
}  // namespace hv::recipespec
