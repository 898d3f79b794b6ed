/*
 * Pins the content of the embedded recipes, so that an edit to one of them shows up as a failing
 * expectation. First the set of names and the raw bytes are compared with the source tree, then
 * each recipe is parsed and validated. After that one test holds the values common to all of them,
 * and the remaining two hold what differs, mostly in a table with one row per recipe. Tests that
 * read single values fetch their recipe through Builtin, which parses it anew on each call.
 */
#include "recipespec/builtin.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file.h"
#include "recipespec/recipespec.h"

namespace hv::recipespec {
namespace {

using Strings = std::vector<std::string>;

// Expected in two places of each recipe, the accept_eula step and the licence section, so the two
// cannot drift apart.
const char* const kEULA = "https://aka.ms/MinecraftEULA";

// Returns a value, and gtest's fatal assertions need a void function, so problems are recorded
// with ADD_FAILURE and an empty Recipe is returned. The calling test carries on with it, which is
// why sizes and optional members are asserted before they are indexed or dereferenced in the
// shared-values test. It parses but does not validate.
Recipe Builtin(const std::string& id) {
  auto it = BuiltinRecipes().find(id + ".yaml");
  if (it == BuiltinRecipes().end()) {
    ADD_FAILURE() << "no built-in recipe " << id;
    return {};
  }
  auto r = Parse(it->second);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return *r;
}

TEST(BuiltinRecipesTest, AreTheFourFilesOfTheSourceTree) {
  const auto& files = BuiltinRecipes();
  Strings names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  // The map is ordered by name, so the list is too. The comparison is exact: adding or removing a
  // recipe means editing this list.
  EXPECT_EQ(names, (Strings{"minecraft-fabric.yaml", "minecraft-java.yaml",
                            "minecraft-modpack-fabulously-optimized.yaml", "minecraft-paper.yaml"}));
  // The embedded bytes are the files, byte for byte.
  const char* src = std::getenv("HV_SOURCE_DIR");
  // The skip comes after the check of the names, so that check still counts when the variable is
  // unset; only the comparison with the disk is left out.
  if (src == nullptr) GTEST_SKIP() << "HV_SOURCE_DIR not set";
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto disk = ReadFile(std::filesystem::path(src) / "recipes" / name);
    ASSERT_TRUE(disk.ok()) << disk.error().message();
    EXPECT_EQ(*disk, bytes);
  }
}

TEST(BuiltinRecipesTest, EachParsesValidatesAndIsNamedAfterItsId) {
  for (const auto& [name, bytes] : BuiltinRecipes()) {
    SCOPED_TRACE(name);
    auto r = Parse(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Parsing and validating are separate steps, and a recipe can pass the first and fail the
    // second. An Error tests as true when it holds a failure.
    Error err = r->Validate();
    EXPECT_FALSE(err) << err.message();
    // Builtin finds a recipe by appending ".yaml" to its id, so file name and id have to agree.
    EXPECT_EQ(r->id + ".yaml", name);
  }
}

// The values all four share.
TEST(BuiltinRecipesTest, ShareTheCommonValues) {
  for (const std::string id :
       {"minecraft-java", "minecraft-paper", "minecraft-fabric", "minecraft-modpack-fabulously-optimized"}) {
    SCOPED_TRACE(id);
    Recipe r = Builtin(id);
    EXPECT_EQ(r.recipe_format, 1);
    // Fatal, because the lines below index the steps. A fatal failure leaves the whole test and
    // not just this round, so the recipes after it go unchecked in that run.
    ASSERT_EQ(r.install.size(), 3u);
    // Step 0 is the server download, which differs by recipe and is covered by the table further
    // down. By the executors' header, the Java major found by a vanilla server step takes
    // precedence over the one in ensure_runtime, which is why the runtime step has to come second.
    ASSERT_TRUE(r.install[1].ensure_runtime);
    EXPECT_EQ(r.install[1].ensure_runtime->type, "java");
    ASSERT_TRUE(r.install[2].accept_eula);
    EXPECT_EQ(r.install[2].accept_eula->consent_url, kEULA);
    EXPECT_EQ(r.install[2].accept_eula->file, "eula.txt");
    EXPECT_EQ(r.install[2].accept_eula->content, "eula=true");
    ASSERT_TRUE(r.runtime);
    EXPECT_EQ(r.runtime->type, "java");
    // Only the agreement of the two majors is checked here; the table below fixes the number
    // itself.
    EXPECT_EQ(r.runtime->major, r.install[1].ensure_runtime->major);

    // Written in Windows form for every platform. With runtime java at /opt/j, a build outside
    // Windows starts /opt/j/bin/java.
    EXPECT_EQ(r.run.exe, "{runtime:java}/bin/java.exe");
    ASSERT_EQ(r.run.args.size(), 5u);
    // Expanded when the server is launched: with max_ram_mb at 4096 the argument is -Xmx4096M.
    // Arguments 0 and 3, the initial heap and the jar, vary and are left to the table.
    EXPECT_EQ(r.run.args[1], "-Xmx{config:max_ram_mb}M");
    EXPECT_EQ(r.run.args[2], "-jar");
    EXPECT_EQ(r.run.args[4], "nogui");
    EXPECT_TRUE(r.run.env.empty());
    ASSERT_EQ(r.run.ready.size(), 2u);
    EXPECT_EQ(r.run.ready[0].type, "log");
    // Matches a line such as "Done (12.345s)!". The decimal point is required, so "Done (5s)!"
    // would not count as ready.
    EXPECT_EQ(r.run.ready[0].pattern, "Done \\(\\d+\\.\\d+s\\)!");
    EXPECT_EQ(r.run.ready[1].type, "query");
    EXPECT_EQ(r.run.ready[1].pattern, "");
    ASSERT_EQ(r.run.stop.size(), 2u);
    EXPECT_EQ(r.run.stop[0].type, "stdin");
    EXPECT_EQ(r.run.stop[0].command, "stop");
    // Comparing the whole step also checks that no other member is set, such as a command or a
    // timeout.
    EXPECT_EQ(r.run.stop[1], StopStep{.type = "kill"});

    ASSERT_EQ(r.ports.size(), 1u);
    // Filled by position, as are several structs below, so reordering the members in recipespec.h
    // would silently shift these values or stop them compiling.
    EXPECT_EQ(r.ports[0], (Port{"game", "tcp", 25565, 0, "any", "minecraft_java", std::nullopt}));
    EXPECT_EQ(r.query, (Query{"minecraft_slp", "game"}));

    ASSERT_TRUE(r.relay);
    EXPECT_EQ(r.relay->mode, "tunnel");
    EXPECT_FALSE(r.relay->rate_limits);
    ASSERT_TRUE(r.relay->traffic_profile);
    EXPECT_EQ(*r.relay->traffic_profile,
              (TrafficProfile{{10, 40}, 120, 800, {3.0, 15.0}, {15, 480}, "sessionful"}));
    EXPECT_FALSE(r.network);

    ASSERT_TRUE(r.command_channel);
    EXPECT_EQ(r.command_channel->type, "stdin");
    // Compared as a list, so order matters as well as content.
    EXPECT_EQ(r.command_channel->destructive_confirm,
              (Strings{"stop", "ban", "ban-ip", "whitelist off", "op"}));
    ASSERT_TRUE(r.command_channel->broadcast);
    EXPECT_EQ(r.command_channel->broadcast->command, "say {message}");
    EXPECT_FALSE(r.command_channel->rcon);

    ASSERT_TRUE(r.logs);
    // For "[12:34:56] [Server thread/INFO]: Hello" the groups are ts 12:34:56, level INFO and msg
    // Hello. The level is captured in capitals, which is why the keys of the levels map below are
    // in capitals too.
    EXPECT_EQ(r.logs->line_pattern,
              "^\\[(?P<ts>\\d{2}:\\d{2}:\\d{2})\\] \\[[^/]+/(?P<level>[A-Z]+)\\]: (?P<msg>.*)$");
    EXPECT_EQ(r.logs->levels, (StringMap{{"INFO", "info"}, {"WARN", "warn"}, {"ERROR", "error"}}));

    ASSERT_EQ(r.config_templates.size(), 1u);
    const ConfigTemplate& t = r.config_templates[0];
    EXPECT_EQ(t.path, "server.properties");
    EXPECT_EQ(t.format, "properties");
    // In this and the next five fields, members not named keep their defaults, and the comparison
    // at the end covers those as well. An extra limit or flag in a recipe therefore fails just
    // like a wrong one.
    const ConfigField motd{.key = "motd",
                           .type = "string",
                           .label = "Server name",
                           .default_value = std::string("A Halvorn server"),
                           .max_len = 59,
                           .essential = true,
                           .restart_required = true,
                           .section = "General"};
    // The default is spelled int64_t because a Scalar remembers its kind: a real 10.0 would not
    // compare equal. The bounds are reals even for an int field.
    const ConfigField players{.key = "max-players",
                              .type = "int",
                              .label = "Max players",
                              .default_value = int64_t{10},
                              .min = 1.0,
                              .max = 100.0,
                              .essential = true,
                              .restart_required = true,
                              .section = "Players"};
    const ConfigField whitelist{.key = "white-list",
                                .type = "bool",
                                .label = "Whitelist only",
                                .default_value = false,
                                .restart_required = false,
                                .section = "Players"};
    const ConfigField online{.key = "online-mode",
                             .type = "bool",
                             .label = "Verify Mojang accounts (online mode)",
                             .default_value = true,
                             .restart_required = true,
                             .section = "Players"};
    const ConfigField difficulty{.key = "difficulty",
                                 .type = "enum",
                                 .label = "Difficulty",
                                 .default_value = std::string("normal"),
                                 .values = {"peaceful", "easy", "normal", "hard"},
                                 .restart_required = false,
                                 .section = "World"};
    // An empty string is not the same as no default. DefaultText prints both as "", but the
    // Scalars differ, so the recipe must state the empty default.
    const ConfigField seed{.key = "level-seed",
                           .type = "string",
                           .label = "World seed",
                           .default_value = std::string(),
                           .essential = true,
                           .restart_required = true,
                           .section = "World"};
    // The order counts beyond this test, since RenderProperties writes the lines in the order of
    // the fields.
    EXPECT_EQ(t.fields, (std::vector<ConfigField>{motd, players, whitelist, online, difficulty, seed}));

    EXPECT_EQ(r.whitelist, (Whitelist{"whitelist.json", "minecraft_json", "white-list"}));
    // The same figures as the maximum and the default of the max-players field above; change them
    // together.
    EXPECT_EQ(r.players, (Players{100, 10}));
    EXPECT_EQ(r.restarts, Restarts{});
    ASSERT_TRUE(r.backup);
    EXPECT_FALSE(r.backup->stop_before);
    // The pattern accepts both wordings, "Saved the game" and "Saved the world". The last command,
    // save-on, undoes the save-off at the start.
    EXPECT_EQ(r.backup->quiesce, (BackupQuiesce{"console", "save-off", "save-all flush",
                                                "Saved the (game|world)", 60, "save-on"}));
    EXPECT_EQ(r.join_instructions.address_display, "host_only");
    EXPECT_EQ(r.join_instructions.steps.size(), 3u);
    EXPECT_EQ(r.join_instructions.alt, "");
    EXPECT_EQ(r.crossplay, Crossplay{});
    EXPECT_TRUE(r.client_copy_required);
    EXPECT_EQ(r.assets.cover, "recipe-assets/" + id + ".png");

    EXPECT_EQ(r.license.commercial_hosting, "conditions");
    EXPECT_EQ(r.license.managed_tier, "allowed");
    EXPECT_EQ(r.license.self_host, "unrestricted");
    EXPECT_EQ(r.license.user_consent, "mojang_eula");
    EXPECT_EQ(r.license.consent_url, kEULA);
    EXPECT_EQ(r.license.redistribution, "prohibited");
    EXPECT_FALSE(r.license.notes_url.empty());
    EXPECT_TRUE(r.platforms.empty());
    EXPECT_TRUE(r.install_hints.empty());
  }
}

// What sets them apart.
// Vanilla's "tick query" (1.20.3 and later, so also Fabric on the latest
// release) and Paper's "mspt"; the modpack pins a pack whose game version
// the recipe does not say, so it is not asked.
TEST(BuiltinRecipesTest, AskTheTickRateWhereTheServerTellsIt) {
  // From "Target tick rate: 20.0 per second." the first pattern captures 20.0, and from "Average
  // time per tick: 3.2ms" the second captures 3.2. The fraction is optional in both.
  const TickQuery vanilla{
      .command = "tick query",
      .min_interval_s = 60,
      .tps_pattern = R"(Target tick rate: (\d+(?:\.\d+)?) per second\.)",
      .mspt_pattern = R"(Average time per tick: (\d+(?:\.\d+)?)ms)",
      .tps_is_target = true,
      .min_game_version = "1.20.3",
  };
  // In "2.1/1.8/4.0, 2.3/1.9/5.2" the capture is 2.1, the first figure of the first triple; the
  // closing ", \d" demands that another group follows. A decimal comma is accepted as well as a
  // point. With no tps_pattern set, the recipe may not carry one either.
  const TickQuery paper{
      .command = "mspt",
      .min_interval_s = 60,
      .mspt_pattern = R"((\d+(?:[.,]\d+)?)/\d+(?:[.,]\d+)?/\d+(?:[.,]\d+)?, \d)",
  };
  // The channel is dereferenced unchecked here; the shared-values test is the one that asserts its
  // presence. The query itself is compared as an optional, so a missing one is a plain mismatch.
  EXPECT_EQ(Builtin("minecraft-java").command_channel->tick_query, vanilla);
  EXPECT_EQ(Builtin("minecraft-fabric").command_channel->tick_query, vanilla);
  EXPECT_EQ(Builtin("minecraft-paper").command_channel->tick_query, paper);
  EXPECT_EQ(Builtin("minecraft-modpack-fabulously-optimized").command_channel->tick_query, std::nullopt);
}

TEST(BuiltinRecipesTest, DifferAsTabulated) {
  // One row per recipe, filled by position, so a new member has to be added at the same place in
  // every row. Here java is checked against both the install step and the runtime section, and the
  // two ready times belong to the log probe and the query probe in that order.
  struct Want {
    std::string id, name;
    Strings tags;
    std::string min_agent_version, first_step;
    int64_t java;
    std::string jar, xms;
    int64_t ready_log_s, ready_query_s, stop_s, min_ram, rec_ram;
    double disk;
    std::string policy;
    Strings paths, exclude;
    std::string unofficial, last_join_step;
  };
  const Strings vanilla_paths = {"world", "*.properties", "whitelist.json", "ops.json", "banned-*.json"};
  // Shared by the plain Fabric recipe and the modpack: the vanilla list with mods and config added
  // after world. The lists are compared in order, so a recipe that only reorders its paths fails
  // too.
  const Strings fabric_paths = {"world",          "mods",     "config",       "*.properties",
                                "whitelist.json", "ops.json", "banned-*.json"};
  const Strings fabric_exclude = {"logs",    "crash-reports", "session.lock",
                                  ".fabric", "libraries",     "versions"};
  const Want wants[] = {
      {"minecraft-java",
       "Minecraft Java Edition Server",
       {"sandbox", "survival", "building"},
       "1.0.0",
       "mojang_java_server",
       25,
       "server.jar",
       "-Xms1G",
       180,
       240,
       15,
       2048,
       4096,
       2,
       "auto_on_restart",
       vanilla_paths,
       {"logs", "crash-reports", "session.lock"},
       "none",
       "Join. That's it."},
      {"minecraft-paper",
       "Minecraft: Paper",
       {"sandbox", "survival", "building", "plugins"},
       "1.1.0",
       "paper_server",
       21,
       "paper.jar",
       "-Xms1G",
       180,
       240,
       15,
       2048,
       4096,
       2,
       "auto_on_restart",
       {"world", "world_nether", "world_the_end", "plugins", "*.properties", "whitelist.json", "ops.json",
        "banned-*.json"},
       {"logs", "crash-reports", "session.lock", "cache", "libraries", "versions"},
       "recommended",
       "Join. Paper is vanilla-compatible, so any Java client works."},
      {"minecraft-fabric",
       "Minecraft: Fabric",
       {"sandbox", "survival", "mods", "modded"},
       "1.1.0",
       "fabric_server",
       21,
       "fabric-server-launch.jar",
       "-Xms1G",
       240,
       300,
       15,
       2048,
       4096,
       3,
       "pinned_only",
       fabric_paths,
       fabric_exclude,
       "recommended",
       "Join. Your client mods must match the server's."},
      {"minecraft-modpack-fabulously-optimized",
       "Minecraft: Fabulously Optimized",
       {"sandbox", "survival", "mods", "modded", "modpack", "optimization"},
       "1.2.0",
       "modrinth_modpack",
       21,
       "fabric-server-launch.jar",
       "-Xms2G",
       300,
       360,
       20,
       4096,
       6144,
       5,
       "pinned_only",
       fabric_paths,
       fabric_exclude,
       "recommended",
       "Join. Your client mods must match the server's."},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    Recipe r = Builtin(w.id);
    EXPECT_EQ(r.name, w.name);
    EXPECT_EQ(r.tags, w.tags);
    EXPECT_EQ(r.min_agent_version, w.min_agent_version);
    ASSERT_EQ(r.install.size(), 3u);
    // Names the primitive of the first step; the version checks after the loop then read the
    // matching member of that step.
    EXPECT_EQ(r.install[0].Primitive(), w.first_step);
    EXPECT_EQ(r.install[1].ensure_runtime->major, w.java);
    EXPECT_EQ(r.runtime->major, w.java);
    EXPECT_EQ(r.run.args[0], w.xms);
    // Follows "-jar" at index 2, so the jar name must stay directly behind it.
    EXPECT_EQ(r.run.args[3], w.jar);
    EXPECT_EQ(r.run.ready[0].timeout_s, w.ready_log_s);
    EXPECT_EQ(r.run.ready[1].timeout_s, w.ready_query_s);
    EXPECT_EQ(r.run.stop[0].timeout_s, w.stop_s);
    // The final kill has no waiting time of its own; only the stop command before it does.
    EXPECT_EQ(r.run.stop[1].timeout_s, 0);
    EXPECT_EQ(r.resources, (Resources{w.min_ram, w.rec_ram, w.disk}));
    ASSERT_TRUE(r.updates);
    EXPECT_EQ(r.updates->policy, w.policy);
    EXPECT_EQ(r.backup->paths, w.paths);
    EXPECT_EQ(r.backup->exclude, w.exclude);
    EXPECT_EQ(r.license.unofficial_label, w.unofficial);
    EXPECT_EQ(r.join_instructions.steps.back(), w.last_join_step);
  }

  // Values that fit no column: the version each first step asks for and the wording of some join
  // steps. {address} is expected literally, since parsing does not fill it in.
  Recipe java = Builtin("minecraft-java");
  EXPECT_EQ(java.install[0].mojang_java_server->version, "latest_release");
  EXPECT_EQ(java.join_instructions.steps,
            (Strings{"Open Minecraft Java Edition and click Multiplayer.",
                     "Click Add Server and paste {address}.", "Join. That's it."}));
  EXPECT_EQ(Builtin("minecraft-paper").install[0].paper_server->version, "latest_release");
  Recipe fabric = Builtin("minecraft-fabric");
  EXPECT_EQ(fabric.install[0].fabric_server->version, "latest_release");
  EXPECT_EQ(fabric.join_instructions.steps[1],
            "Open Minecraft, click Multiplayer, Add Server, and paste {address}.");
  Recipe pack = Builtin("minecraft-modpack-fabulously-optimized");
  // Compared as a whole, without dereferencing, so an absent step is a mismatch and not an invalid
  // access. The modpack is pinned to one version, unlike the three recipes above that ask for
  // latest_release.
  EXPECT_EQ(pack.install[0].modrinth_modpack, (ModrinthModpackStep{"fabulously-optimized", "N276l2ON", ""}));
}

}  // namespace
}  // namespace hv::recipespec
