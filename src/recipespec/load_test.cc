/*
 * Feeds YAML text to Parse and recipe files to Load, then checks either the decoded Recipe field
 * by field or the exact wording of the error. The accepting tests fix how YAML values map to C++
 * values: number forms, nulls, aliases and optional members. The refusing tests treat message text
 * as part of the contract, so rewording an error breaks them. Load is tested only for what it
 * adds, which is reading the file and labelling read failures. Validate is not called here, which
 * is why many inputs are far from usable recipes.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file.h"
#include "recipespec/recipespec.h"
#include "support/temp_dir.h"

namespace hv::recipespec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text ends in a newline, so tests can append "---" or "..." and have the marker start its own
// line.
constexpr const char* kMinimal = R"(recipe_format: 1
id: tiny
name: Tiny
install:
  - ensure_steamcmd: {}
run:
  exe: server
  stop:
    - type: kill
)";

// One large recipe passes through Parse once, and each expectation then looks at a different kind
// of conversion. Unusual spellings are deliberate inputs: 0x10, 1e3, .inf and yes must all be
// understood.
TEST(ParseTest, ReadsMembersOfEveryKind) {
  auto r = Parse(R"(recipe_format: 1
id: demo
name: Demo
tags: [a, b]
install:
  - steam_app_update: {app_id: 0x10, branch: beta, validate: false}
  - server_pack:
      url: https://example.com/p.zip
      sha256: abc
      archive_format: zip
      loader: fabric
      allowed_hosts: [example.com]
      size: 12
  - paper_server: {version: 1.20}
run:
  exe: "{runtime:java}/bin/java"
  env: {B: "2", A: 1}
  ready: [{type: log, pattern: 'Done \(', timeout_s: 5}]
  stop: [{type: stdin, command: stop, timeout_s: 3}, {type: kill}]
ports:
  - {name: game, proto: udp, default: 27015, count: 2, public: true}
relay:
  traffic_profile: {pps_per_player: [10, 40.5], out_in_byte_ratio: [-1, .inf]}
resources: {min_ram_mb: 1, rec_ram_mb: -2, disk_gb: 3}
config_templates:
  - path: a.properties
    format: properties
    fields:
      - {key: s, default: "10"}
      - {key: i, default: 10}
      - {key: f, default: 1.5}
      - {key: b, default: true}
      - {key: e, default: ""}
      - {key: n}
      - {key: m, min: 0, max: 1e3, restart_required: false}
client_copy_required: yes
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(r->install.size(), 3u);
  ASSERT_TRUE(r->install[0].steam_app_update);
  // Hexadecimal is read as a whole number, so 0x10 becomes 1 * 16 + 0 = 16.
  EXPECT_EQ(r->install[0].steam_app_update->app_id, 16);
  EXPECT_EQ(r->install[0].steam_app_update->validate, std::optional<bool>(false));
  ASSERT_TRUE(r->install[1].server_pack);
  EXPECT_EQ(r->install[1].server_pack->size, 12);
  // A number given for a text member keeps its own text.
  EXPECT_EQ(r->install[2].paper_server->version, "1.20");
  // The quoted "2" and the bare 1 both end up as text, since the map holds strings.
  EXPECT_EQ(r->run.env, (StringMap{{"A", "1"}, {"B", "2"}}));
  // YAML single quotes keep the backslash, so the pattern is Done, a space, a backslash and a
  // parenthesis. The doubled backslash exists only in the C++ literal.
  EXPECT_EQ(r->run.ready[0].pattern, "Done \\(");
  ASSERT_EQ(r->run.stop.size(), 2u);
  EXPECT_EQ(r->run.stop[0].timeout_s, 3);
  EXPECT_EQ(r->ports[0].default_port, 27015);
  EXPECT_EQ(r->ports[0].public_port, std::optional<bool>(true));
  ASSERT_TRUE(r->relay && r->relay->traffic_profile);
  EXPECT_EQ(r->relay->traffic_profile->pps_per_player, (Pair{10, 40.5}));
  EXPECT_EQ(r->relay->traffic_profile->out_in_byte_ratio[0], -1);
  EXPECT_TRUE(std::isinf(r->relay->traffic_profile->out_in_byte_ratio[1]));
  // An optional record left out stays disengaged even though its parent, relay, is present.
  EXPECT_FALSE(r->relay->rate_limits);
  // A negative amount of memory decodes without complaint, because Parse checks types and not
  // ranges.
  EXPECT_EQ(r->resources.rec_ram_mb, -2);
  EXPECT_EQ(r->resources.disk_gb, 3.0);
  EXPECT_TRUE(r->client_copy_required);

  const auto& f = r->config_templates[0].fields;
  // Asserting the size first ends the test before the indexing below could run past a shorter
  // list.
  ASSERT_EQ(f.size(), 7u);
  // A default keeps the kind it was written with: quoted "10" is text, bare 10 is a whole number,
  // 1.5 a real and true a boolean. Comparing whole Scalar values catches a change of kind as well
  // as a change of value.
  EXPECT_EQ(f[0].default_value, Scalar(std::string("10")));
  EXPECT_EQ(f[1].default_value, Scalar(int64_t{10}));
  EXPECT_EQ(f[2].default_value, Scalar(1.5));
  EXPECT_EQ(f[3].default_value, Scalar(true));
  EXPECT_EQ(f[4].default_value, Scalar(std::string()));
  EXPECT_EQ(f[5].default_value, Scalar());
  EXPECT_EQ(f[6].min, std::optional<double>(0));
  EXPECT_EQ(f[6].max, std::optional<double>(1000));
  // An explicit false must stay distinct from a key that was not given, which the next check
  // expects to be nullopt.
  EXPECT_EQ(f[6].restart_required, std::optional<bool>(false));
  EXPECT_EQ(f[5].restart_required, std::nullopt);
}

// The three spellings of null are covered: a tilde, the word null, and nothing after the colon.
// Text becomes empty, lists stay empty and optional records stay absent.
TEST(ParseTest, NullLeavesMembersAtZeroAndRecordsAbsent) {
  auto r = Parse(R"(recipe_format: 1
id: ~
name:
tags: null
runtime: ~
backup:
run: {exe: x, args: [a, ~]}
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id, "");
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->runtime);
  EXPECT_FALSE(r->backup);
  // A null inside a list keeps its position as an empty string, so args still has two entries.
  EXPECT_EQ(r->run.args, (std::vector<std::string>{"a", ""}));
}

// A document that exists but holds null or an empty map is accepted and equals a default Recipe.
// Required members are therefore not enforced by Parse; Validate does that.
TEST(ParseTest, EmptyDocumentsGiveAZeroRecipe) {
  for (const char* in : {"---\n", "~\n", "{}\n"}) {
    SCOPED_TRACE(in);
    auto r = Parse(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Recipe{});
  }
}

// The anchor on tags comes before its alias, as YAML requires, and platforms receives the same two
// entries.
TEST(ParseTest, AliasesShareValues) {
  auto r = Parse(R"(recipe_format: 1
tags: &t [x, y]
platforms: *t
)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->platforms, r->tags);
}

TEST(ParseTest, RefusesWhatStrictDecodingRefuses) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;  // substring of the message after the prefix
  };
  const Case cases[] = {
      {"misspelt key", "recipe_format: 1\ninstal: []\n", "line 2: field instal not found in type Recipe"},
      {"unknown nested key", "run:\n  exe: x\n  stop: [{type: kill, signal: 9}]\n",
       "line 3: field signal not found in type StopStep"},
      {"unknown tick query key", "command_channel:\n  tick_query: {command: tps, every_s: 60}\n",
       "line 2: field every_s not found in type TickQuery"},
      {"text for the tick query interval", "command_channel: {tick_query: {min_interval_s: often}}\n",
       "cannot unmarshal !!str `often` into whole number"},
      {"duplicate top-level key", "id: a\nname: b\nid: c\n",
       "line 3: mapping key \"id\" already defined at line 1"},
      {"duplicate nested key", "run:\n  exe: a\n  exe: b\n", "mapping key \"exe\" already defined at line 2"},
      {"duplicate map key", "install_hints: {a: 1, a: 2}\n", "mapping key \"a\" already defined"},
      {"quoted number for whole number", "recipe_format: \"1\"\n",
       "cannot unmarshal !!str `1` into whole number"},
      {"real for whole number", "recipe_format: 1.5\n", "cannot unmarshal !!float `1.5` into whole number"},
      {"overflowing whole number", "recipe_format: 9223372036854775808\n", "into whole number"},
      {"text for boolean", "client_copy_required: maybe\n", "cannot unmarshal !!str `maybe` into boolean"},
      {"text for real", "resources: {disk_gb: lots}\n", "into real"},
      {"scalar for list", "tags: abc\n", "cannot unmarshal !!str `abc` into list"},
      {"map for list", "install: {fetch: {}}\n", "cannot unmarshal !!map into list"},
      {"list for text", "name: [a]\n", "cannot unmarshal !!seq into text"},
      {"list for record", "run: [a]\n", "cannot unmarshal !!seq into Run"},
      {"scalar for record", "hello\n", "cannot unmarshal !!str `hello` into Recipe"},
      {"map for scalar", "config_templates: [{fields: [{default: {a: 1}}]}]\n", "into scalar"},
      {"map value not text", "install_hints: {a: [1]}\n", "into text"},
      {"pair of three", "relay: {traffic_profile: {session_minutes: [1, 2, 3]}}\n",
       "!!seq of 3 elements into a pair of reals"},
      {"pair of one", "relay: {traffic_profile: {session_minutes: [1]}}\n", "of 1 elements"},
      {"pair holding text", "relay: {traffic_profile: {session_minutes: [1, x]}}\n", "`x` into real"},
      {"pair holding null", "relay: {traffic_profile: {session_minutes: [1, ~]}}\n", "!!null into real"},
      {"scalar for pair", "relay: {traffic_profile: {session_minutes: 5}}\n", "into a pair of reals"},
      {"int tag on text", "recipe_format: !!int x\n", "cannot unmarshal !!int `x` into whole number"},
      {"collection key", "? [a]\n: 1\n", "invalid map key"},
      {"syntax error", "run: [a\n", "yaml: line "},
      {"bytes that are not UTF-8",
       "name: a\xFF"
       "b\n",
       "line 1: invalid UTF-8 in a scalar"},
      {"escaped lone surrogate", "name: \"\\uD800\"\n", "line 1: "},
      {"self-referring alias", "tags: &a [*a]\n", "alias refers to an unfinished or unknown anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.input);
    ASSERT_FALSE(r.ok());
    // The prefix and the detail are checked separately, so a row need not repeat the prefix.
    EXPECT_THAT(r.error().message(), StartsWith("recipespec: parse: yaml: "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

// Input with no document at all is an error, unlike a bare "---", which starts a document whose
// content is null.
TEST(ParseTest, EmptyInputIsTheEndOfInputError) {
  for (const char* in : {"", "# only a comment\n", "\n\n"}) {
    SCOPED_TRACE(in);
    auto r = Parse(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "recipespec: parse: EOF");
  }
}

TEST(ParseTest, RefusesMoreThanOneDocument) {
  const char* kWant = "recipespec: parse: recipe files must contain exactly one YAML document";
  // A second document counts even when it is empty, and a broken one still yields the count error
  // instead of a syntax error.
  for (std::string in : {std::string(kMinimal) + "---\n", std::string(kMinimal) + "---\nid: other\n",
                         std::string(kMinimal) + "...\n---\n", std::string(kMinimal) + "---\n[unclosed\n",
                         std::string("---\n---\n")}) {
    SCOPED_TRACE(in);
    auto r = Parse(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kWant);
  }
  // One document with explicit markers is fine.
  EXPECT_TRUE(Parse(std::string("---\n") + kMinimal + "...\n").ok());
}

// The first document is decoded before a second is looked for, so its unknown key is what gets
// reported.
TEST(ParseTest, ADecodeErrorInTheFirstDocumentWinsOverASecondDocument) {
  auto r = Parse("bogus: 1\n---\nid: x\n");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("field bogus not found"));
}

TEST(ParseTest, RefusesExcessiveAliasingQuickly) {
  // 2000 aliases of a step whose host list holds 2000 names: four million
  // texts if expanded, from an input of a few kilobytes.
  std::string hosts = "[h";
  // The list starts with one name and the loop adds 1999, giving 2000.
  for (int i = 1; i < 2000; ++i) hosts += ",h";
  hosts += "]";
  // Aliases are nested here: the anchored step refers to the host list, and the loop then refers
  // to the step. Expansion multiplies: 2001 steps of 2000 hosts each is 4,002,000 texts.
  std::string input = "platforms: &h " + hosts + "\ninstall: [{native_download: &s {allowed_hosts: *h}}";
  for (int i = 0; i < 2000; ++i) input += ", {native_download: *s}";
  input += "]\n";
  auto r = Parse(input);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recipespec: parse: yaml: document contains excessive aliasing");
}

TEST(LoadTest, ReadsAFileAndWrapsReadFailures) {
  const hv::testing::TempDir dir("recipespec-load");
  auto path = dir / "r.yaml";
  // AtomicWrite returns an error value that tests false on success, so ASSERT_FALSE means the file
  // was written.
  ASSERT_FALSE(AtomicWrite(path, kMinimal));
  auto r = Load(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id, "tiny");

  auto missing = Load(dir / "missing.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("recipespec: load " + (dir / "missing.yaml").string() + ": "));

  // Overwrites the same file with a duplicate key. The failure must begin with the parse prefix,
  // showing that Load passes parse errors on without putting its own load prefix and path in
  // front.
  ASSERT_FALSE(AtomicWrite(path, "id: a\nid: b\n"));
  auto bad = Load(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("recipespec: parse: "));
}

}  // namespace
}  // namespace hv::recipespec
