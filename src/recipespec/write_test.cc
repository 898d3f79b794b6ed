#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recipespec/builtin.h"
#include "recipespec/recipespec.h"

namespace hv::recipespec {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Texts that would read back as something else if written plainly.
constexpr double kInf = std::numeric_limits<double>::infinity();

Recipe TrickyRecipe() {
  Recipe r;
  r.recipe_format = 1;
  r.id = "true";
  r.name = "10";
  r.summary = "";
  r.tags = {"",        "null",   "~",         "yes",      "0x1F",    "-1",         ".5",
            ": colon", "# hash", "- dash",    "a: b",     "é ✓ 😀",   "line\nfeed", "tab\there",
            " lead",   "trail ", "'quote\"",  "{x}",      "[y]",     "*star",      "&amp",
            "!bang",   "cr\r",   "nogui\r\r", "in\rside", "\x01ctl", "del\x7f"};
  InstallStep s;
  s.ensure_steamcmd = EnsureSteamCMDStep{};
  InstallStep u;
  u.steam_app_update = SteamAppUpdateStep{5, "", false};
  r.install = {s, u};
  r.run.exe = "{runtime:java}/bin/java";
  r.run.env = {{"K", "1.0"}, {"Z", "off"}};
  r.run.stop = {StopStep{.type = "kill"}};
  r.ports = {Port{"game", "tcp", 25565, 0, "", "", false}};
  ConfigTemplate t{"server.properties", "properties", {}};
  for (Scalar d : {Scalar(), Scalar(std::string("10")), Scalar(int64_t{-7}), Scalar(3.0), Scalar(0.1),
                   Scalar(1e300), Scalar(false), Scalar(std::string("false")), Scalar(std::string())}) {
    ConfigField f;
    f.key = "k";
    f.default_value = d;
    t.fields.push_back(f);
  }
  t.fields[0].min = 0.0;
  t.fields[0].restart_required = false;
  r.config_templates = {t};
  r.resources.disk_gb = 2.5;
  r.relay = Relay{};
  r.relay->traffic_profile = TrafficProfile{{10, 40}, 1, 2, {3.0, 15.5}, {-kInf, kInf}, "x"};
  return r;
}

TEST(ToYamlTest, ReadsBackToTheSameRecipe) {
  Recipe r = TrickyRecipe();
  std::string yaml = ToYaml(r);
  auto back = Parse(yaml);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << yaml;
  EXPECT_EQ(*back, r) << yaml;
}

TEST(ToYamlTest, BuiltinRecipesSurviveTheRoundTrip) {
  for (const auto& [name, bytes] : BuiltinRecipes()) {
    SCOPED_TRACE(name);
    auto r = Parse(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto back = Parse(ToYaml(*r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, *r);
  }
}

TEST(ToYamlTest, LeavesOutEmptyOptionalMembersOnly) {
  Recipe r;
  r.run.stop = {StopStep{.type = "kill"}};
  std::string yaml = ToYaml(r);
  // Plain members are always written...
  for (const char* key : {"recipe_format: 0", "summary: \"\"", "tags: []", "query:", "resources:",
                          "client_copy_required: false", "license:", "join_instructions:", "assets:"}) {
    EXPECT_THAT(yaml, HasSubstr(key));
  }
  // ...optional ones only when set.
  for (const char* key : {"platforms", "runtime", "install_hints", "ports", "relay", "network",
                          "command_channel", "logs", "config_templates", "whitelist", "restarts", "updates",
                          "backup", "crossplay", "command:", "timeout_s", "args", "env"}) {
    EXPECT_THAT(yaml, Not(HasSubstr(key)));
  }
}

TEST(ToJsonTest, KeepsTypesAndLeavesOutEmptyOptionalMembers) {
  Recipe r = TrickyRecipe();
  auto j = ToJson(r);
  // Keys in document order.
  auto it = j.begin();
  EXPECT_EQ(it.key(), "recipe_format");
  EXPECT_EQ((++it).key(), "id");
  EXPECT_EQ(j["name"], "10");
  EXPECT_EQ(j["summary"], "");
  EXPECT_FALSE(j.contains("platforms"));
  EXPECT_FALSE(j.contains("runtime"));
  EXPECT_FALSE(j.contains("backup"));
  EXPECT_TRUE(j["tags"].is_array());

  const auto& steps = j["install"];
  EXPECT_EQ(steps[0].dump(), R"({"ensure_steamcmd":{}})");
  EXPECT_EQ(steps[1].dump(), R"({"steam_app_update":{"app_id":5,"validate":false}})");
  EXPECT_EQ(j["ports"][0].dump(), R"({"name":"game","proto":"tcp","default":25565,"public":false})");
  EXPECT_EQ(
      j["run"].dump(),
      R"({"exe":"{runtime:java}/bin/java","env":{"K":"1.0","Z":"off"},"ready":[],"stop":[{"type":"kill"}]})");

  const auto& fields = j["config_templates"][0]["fields"];
  EXPECT_EQ(fields[0].dump(),
            R"({"key":"k","type":"","label":"","default":null,"min":0.0,"restart_required":false})");
  EXPECT_EQ(fields[1]["default"], "10");
  EXPECT_EQ(fields[2]["default"], -7);
  EXPECT_TRUE(fields[3]["default"].is_number_float());
  EXPECT_EQ(fields[6]["default"], false);
  EXPECT_EQ(j["relay"].dump(),
            R"({"traffic_profile":{"pps_per_player":[10.0,40.0],"packet_bytes_p50":1,"packet_bytes_p95":2,)"
            R"("out_in_byte_ratio":[3.0,15.5],"session_minutes":[null,null],"duty":"x"}})");
}

}  // namespace
}  // namespace hv::recipespec
