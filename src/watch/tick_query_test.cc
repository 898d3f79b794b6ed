/*
 * Feeds sample console replies through the tick queries of shipped recipes and through
 * hand-written ones, and checks what is read and after how many lines. Shipped parses and compiles
 * a built-in recipe, so a changed pattern in a recipe can fail here as well as a changed reader.
 * ExpectReadings gives each table row a fresh reader, which keeps a figure from one reply out of
 * the next. The last tests cover refused queries and the version check.
 */
#include "watch/tick_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recipespec/builtin.h"

namespace hv::watch {
namespace {

// The tick query of a shipped recipe, as the agent reads it.
std::shared_ptr<const CompiledTickQuery> Shipped(const std::string& file) {
  auto recipe = recipespec::Parse(recipespec::BuiltinRecipes().at(file));
  EXPECT_TRUE(recipe.ok());
  // The checks here are EXPECT_ because gtest's ASSERT_ macros return without a value, which a
  // function with a result cannot do.
  EXPECT_TRUE(recipe->command_channel && recipe->command_channel->tick_query);
  auto query = CompiledTickQuery::Compile(*recipe->command_channel->tick_query);
  EXPECT_TRUE(query.ok()) << query.error().message();
  return *query;
}

// One table row: a reply and what must come out of it. The fields are filled by position, so their
// order matters to each table below.
struct Reply {
  const char* name;
  std::vector<std::string> lines;  // as they enter the console, one by one
  double tps;                      // NaN: none
  // NaN stands for none here too.
  double mspt;
  size_t complete_after;  // lines fed when the reader has all it reads; 0: never
};

// Runs each row through its own reader; the trace names the row in a failure, as the checks
// themselves are the same for all.
void ExpectReadings(const CompiledTickQuery& query, const std::vector<Reply>& replies) {
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.name);
    TickReplyReader reader(query);
    size_t complete = 0;
    for (size_t i = 0; i < r.lines.size(); ++i) {
      // Feeding goes on after the reader is complete, so a later line that changed a figure would
      // show up in the checks below. Only the first completion is recorded, as a count of lines
      // and not an index.
      if (reader.Feed(r.lines[i]) && complete == 0) complete = i + 1;
    }
    EXPECT_EQ(complete, r.complete_after);
    const TickReading got = reader.Reading();
    // NaN is not equal to itself, so a missing figure needs isnan and not a comparison.
    if (std::isnan(r.tps)) {
      EXPECT_TRUE(std::isnan(got.tps)) << got.tps;
    } else {
      EXPECT_DOUBLE_EQ(got.tps, r.tps);
    }
    if (std::isnan(r.mspt)) {
      EXPECT_TRUE(std::isnan(got.mspt)) << got.mspt;
    } else {
      EXPECT_DOUBLE_EQ(got.mspt, r.mspt);
    }
  }
}

// Vanilla 1.20.3 and later: the rate line holds a line feed, which the log
// writes as it is, so the time per tick comes on a line without the prefix.
TEST(TickQueryTest, ReadsVanillaTickQuery) {
  // Both recipes must give the same readings from the same lines.
  for (const char* file : {"minecraft-java.yaml", "minecraft-fabric.yaml"}) {
    SCOPED_TRACE(file);
    auto query = Shipped(file);
    EXPECT_EQ(query->command(), "tick query");
    // The row behind its target expects 1000 / 80.0 = 12.5, the others with a rate expect the
    // target itself. While sprinting the time is read but the rate is not, so the reader stays
    // incomplete and the count is 0. With the rate line alone the time is what is missing, and
    // Reading then leaves the target out.
    ExpectReadings(
        *query,
        {
            {"running normally",
             {"[17:20:01] [Server thread/INFO]: The game is running normally",
              "[17:20:01] [Server thread/INFO]: Target tick rate: 20.0 per second.",
              "Average time per tick: 1.2ms (Target: 50.0ms)",
              "[17:20:01] [Server thread/INFO]: Percentiles: P50: 1.1ms P95: 2.0ms P99: 3.4ms, sample: 100"},
             20.0,
             1.2,
             3},
            {"behind the target: the rate the time per tick allows",
             {"[17:20:01] [Server thread/INFO]: The game is running, but can't keep up with the target tick "
              "rate",
              "[17:20:01] [Server thread/INFO]: Target tick rate: 20.0 per second.",
              "Average time per tick: 80.0ms (Target: 50.0ms)",
              "[17:20:01] [Server thread/INFO]: Percentiles: P50: 79.5ms P95: 96.1ms P99: 120.3ms. Sample: "
              "100"},
             12.5,
             80.0,
             3},
            {"a changed target rate",
             {"[17:20:01] [Server thread/INFO]: Target tick rate: 10.0 per second.",
              "Average time per tick: 2.0ms (Target: 100.0ms)"},
             10.0,
             2.0,
             2},
            {"sprinting: the target is ignored, so no rate",
             {"[17:20:01] [Server thread/INFO]: The game is sprinting",
              "[17:20:01] [Server thread/INFO]: Target tick rate: 20.0 per second (ignored, reference only).",
              "Average time per tick: 0.3ms"},
             NAN,
             0.3,
             0},
            {"a server that does not know the command",
             {"[17:20:01] [Server thread/INFO]: Unknown or incomplete command, see below for error",
              "[17:20:01] [Server thread/INFO]: tick query<--[HERE]"},
             NAN,
             NAN,
             0},
            {"a rate line alone is no reading of the rate reached",
             {"[17:20:01] [Server thread/INFO]: Target tick rate: 20.0 per second."},
             NAN,
             NAN,
             0},
        });
  }
}

// Paper's "mspt": the first figure is the average of the last five seconds.
// Its console writes plain text to a pipe, colour sequences to a terminal;
// older builds format the figures in the system's locale.
TEST(TickQueryTest, ReadsPaperMspt) {
  // A reply can be complete here with no rate, which means that this recipe has no tps_pattern and
  // the time per tick alone decides.
  auto query = Shipped("minecraft-paper.yaml");
  EXPECT_EQ(query->command(), "mspt");
  ExpectReadings(
      *query,
      {
          {"colour-free console",
           {"[17:20:01 INFO]: Server tick times (avg/min/max) from last 5s, 10s, 1m:",
            "[17:20:01 INFO]: ◴ 0.6/0.4/1.2, 0.7/0.4/3.1, 0.7/0.3/8.9"},
           NAN,
           0.6,
           2},
          {"a lagging server",
           {"[17:20:01 INFO]: Server tick times (avg/min/max) from last 5s, 10s, 1m:",
            "[17:20:01 INFO]: ◴ 61.5/48.2/130.4, 58.0/40.1/130.4, 45.2/20.3/210.9"},
           NAN,
           61.5,
           2},
          {"colour sequences of a terminal",
           {"[17:20:01 INFO]: \x1b[0;33;22mServer tick times \x1b[0;33;1m(\x1b[0;37;22mavg\x1b[0;33;1m/...",
            "[17:20:01 INFO]: \x1b[0;33;22m◴ \x1b[0;32;22m12.3\x1b[0;37;22m/\x1b[0;32;22m8.1\x1b[0;37;22m/"
            "\x1b[0;33;22m41.0\x1b[0;33;22m, \x1b[0;32;22m11.9\x1b[0;37;22m/\x1b[0;32;22m7.7\x1b[0;37;22m/"
            "\x1b[0;32;22m30.2\x1b[0;33;22m, \x1b[0;32;22m14.0\x1b[0;37;22m/\x1b[0;32;22m6.5\x1b[0;37;22m/"
            "\x1b[0;31;22m55.1\x1b[0m"},
           NAN,
           12.3,
           2},
          {"the clock sign in another code page",
           {"[17:20:01 INFO]: ? 3.5/1.0/9.0, 3.0/1.0/9.0, 2.0/1.0/9.0"},
           NAN,
           3.5,
           1},
          {"a chat line with a date is not read",
           {"[17:20:01 INFO]: <Steve> see you 12/24/2026, ok"},
           NAN,
           NAN,
           0},
          {"a decimal comma",
           {"[17:20:01 INFO]: ◴ 12,3/8,1/30,2, 11,9/7,7/30,2, 14,0/6,5/55,1"},
           NAN,
           12.3,
           1},
          {"the tps command's answer is not read",
           {"[17:20:01 INFO]: TPS from last 1m, 5m, 15m: 20.0, 20.0, 20.0"},
           NAN,
           NAN,
           0},
      });
}

TEST(TickQueryTest, ReadsMeasuredRatesAndLeavesOutWhatIsNotANumber) {
  // The optional asterisk stays outside the group, so "*20.02" yields "20.02". The group takes
  // anything up to the comma, which lets words and negative figures reach the number check. With
  // no mspt_pattern, one usable match completes the reply.
  auto query = CompiledTickQuery::Compile(recipespec::TickQuery{
      .command = "tps",
      .min_interval_s = 30,
      .tps_pattern = R"(TPS from last 1m, 5m, 15m: \*?([^,]+),)",
  });
  // ASSERT_ ends the test here, as the lines below dereference the query.
  ASSERT_TRUE(query.ok());
  // The query names no reply timeout, so Compile falls back to the default.
  EXPECT_EQ((*query)->reply_timeout(), kTickReplyTimeout);
  // "twenty" and "-1.0" do match the pattern, but are refused as figures; the value stays unset
  // and the reader is not complete.
  ExpectReadings(**query,
                 {
                     {"measured, not capped by a time per tick",
                      {"[17:20:01 INFO]: TPS from last 1m, 5m, 15m: *20.02, 20.0, 20.0"},
                      20.02,
                      NAN,
                      1},
                     {"not a number", {"TPS from last 1m, 5m, 15m: twenty, 20.0, 20.0"}, NAN, NAN, 0},
                     {"negative", {"TPS from last 1m, 5m, 15m: -1.0, 20.0, 20.0"}, NAN, NAN, 0},
                 });
}

TEST(TickQueryTest, CompileRefusesWhatValidationRefuses) {
  // A command and an interval without either pattern would leave nothing to read. Compile hands on
  // the validation's error before it builds a query.
  auto query = CompiledTickQuery::Compile(recipespec::TickQuery{.command = "tps", .min_interval_s = 30});
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(
      query.error().message(),
      "recipespec: invalid command_channel.tick_query: tick_query requires a tps_pattern or an mspt_pattern");
}

TEST(TickQueryTest, AsksOnlyVersionsThatKnowTheCommand) {
  auto query = Shipped("minecraft-java.yaml");
  struct Case {
    const char* version;
    bool asked;
  };
  // "1.20.3" and "1.20.2" enclose the lowest version asked. "1.20.10" would sort before "1.20.3"
  // as text, but 10 is above 3 as a number; "1.20" counts as 1.20.0 and is too old. The last three
  // are not dotted numbers, so no order exists and the server is asked.
  for (const Case& c : {Case{"1.20.3", true}, Case{"1.20.10", true}, Case{"1.21", true}, Case{"26.1", true},
                        Case{"1.20.2", false}, Case{"1.20", false}, Case{"1.8.9", false},
                        Case{"latest_release", true}, Case{"", true}, Case{"23w43a", true}}) {
    EXPECT_EQ(query->Supports(c.version), c.asked) << c.version;
  }
  EXPECT_EQ(CompareDottedVersions("1.20", "1.20.0"), 0);
  // The first parts are equal, so 9 against 10 decides.
  EXPECT_EQ(CompareDottedVersions("1.9", "1.10"), -1);
  // The "-" after the 3 is not a dot, so the whole version has no order, not even a lower one.
  EXPECT_EQ(CompareDottedVersions("1.20.3", "1.20.3-pre1"), std::nullopt);
}

}  // namespace
}  // namespace hv::watch
