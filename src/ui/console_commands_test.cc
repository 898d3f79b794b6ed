/*
 * Pins the console rules with tables of inputs and expected results, going from the single helpers
 * to whole decisions. The guard tests run against the embedded recipe as well as hand-built ones,
 * so a change to that recipe's destructive list can fail them too. The page and dashboard tables
 * chain trimming, guard and decision on one typed string, which checks that the steps fit together
 * as well as each one alone.
 */
#include "ui/console_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.h"

namespace hv::ui {
namespace {

using enum supervisor::State;

// Uses EXPECT, not ASSERT, because a fatal assertion cannot return from a function with a non-void
// result. After a failed load the caller gets an empty Recipe and has to check what it needs.
recipespec::Recipe Vanilla() {
  auto recipe = catalog::LoadEmbeddedRecipe("minecraft-java");
  EXPECT_TRUE(recipe.ok()) << recipe.error().message();
  return recipe.ok() ? *recipe : recipespec::Recipe{};
}

TEST(Destructive, BuiltInListAsTheGuardSeesIt) {
  const recipespec::Recipe vanilla = Vanilla();
  // Fatal on purpose: without a command channel every true row below would fail and hide the real
  // cause.
  ASSERT_TRUE(vanilla.command_channel.has_value());
  struct Case {
    std::string command;
    bool destructive;
  };
  // The false rows mark the edges of the match. "deop Alex" contains "op" but does not start with
  // it, "stopwatch" has no space after "stop", and "minecraft:minecraft:stop" loses one namespace
  // and is left as "minecraft:stop".
  const Case cases[] = {
      {"stop", true},
      {"STOP", true},
      {"/stop", true},
      {"minecraft:stop", true},
      {"/minecraft:stop", true},
      {"/MINECRAFT:Stop", true},
      {"ban Steve", true},
      {"ban-ip 10.0.0.1", true},
      {"op Alex", true},
      {"/op Alex", true},
      {"minecraft:op Alex", true},
      {"whitelist off", true},
      {"/whitelist off", true},
      {"deop Alex", false},
      {"/deop Alex", false},
      {"stopwatch", false},
      {"whitelist on", false},
      {"opx", false},
      {"say stop", false},
      {"//stop", false},  // only one slash is the command prefix
      {"minecraft:minecraft:stop", false},
      {"other:stop", false},
      {"stop\tnow", false},  // entry followed by a space only
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsDestructive(vanilla, c.command), c.destructive);
    // The overload taking a game id must agree with the one taking a recipe on every row.
    EXPECT_EQ(IsDestructive("minecraft-java", c.command), c.destructive);
  }
}

TEST(Destructive, NoChannelOrUnknownGameHasNone) {
  recipespec::Recipe bare = Vanilla();
  // Only the channel is removed from a recipe that otherwise guards "stop", so the false result
  // comes from the missing channel.
  bare.command_channel.reset();
  EXPECT_FALSE(IsDestructive(bare, "stop"));
  EXPECT_FALSE(IsDestructive("no-such-game", "stop"));
}

TEST(Destructive, EntriesAreComparedAsWritten) {
  recipespec::Recipe r;
  r.command_channel = recipespec::CommandChannel{};
  r.command_channel->destructive_confirm = {"Kill", "save-off"};
  // The guard form is "kill", which differs from the entry "Kill", so an entry with a capital
  // letter can never match.
  EXPECT_FALSE(IsDestructive(r, "Kill"));  // the command is lower-cased, the entry is not
  EXPECT_TRUE(IsDestructive(r, "SAVE-OFF"));
  EXPECT_TRUE(IsDestructive(r, "save-off now"));
}

TEST(ConsoleLine, OneLineOnly) {
  struct Case {
    std::string command;
    bool ok;
  };
  // The NUL row passes a length of 11 (6 for "say hi", 1 for the NUL, 4 for "stop"), since a plain
  // literal would end at the NUL and pass as "say hi". The accented row holds continuation bytes
  // between 0x80 and 0x9F that must not count as controls.
  const Case cases[] = {
      {"say hi", true},
      {"say h\xc3\xa9llo \xe2\x9c\x93", true},
      {"say hi\nstop", false},
      {"say hi\rstop", false},
      {"say hi\r\nstop", false},
      {"say\thi", false},
      {std::string("say hi\0stop", 11), false},
      {"say \x1b[31mred", false},
      {"say hi\x7f", false},
      {"say \xc2\x85stop", false},  // U+0085, next line
      {"say \xc2\xa0hi", true},     // U+00A0 is not a control character
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing row stays readable in the test log.
    SCOPED_TRACE(::testing::PrintToString(c.command));
    Error e = CheckConsoleLine(c.command);
    EXPECT_EQ(e.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(e.Is(kErrCommandNotOneLine));
      EXPECT_EQ(e.message(), "ui: a console command must be one line without control characters");
    }
  }
}

TEST(ConsoleLine, TrimKeepsTheInside) {
  EXPECT_EQ(TrimCommand("  say hi \t\r\n"), "say hi");
  EXPECT_EQ(TrimCommand(" \n "), "");
  // Only the outer line feed goes. The inner one has to survive so that CheckConsoleLine can
  // refuse the command instead of it being silently joined or cut.
  EXPECT_EQ(TrimCommand("say hi\nstop\n"), "say hi\nstop");
}

// The path of one typed command through the guard, as the service runs it.
struct PageCase {
  std::string typed;
  supervisor::State state;
  // Set apart from state because the two can disagree: a row may be kOnline with no process.
  bool has_process;
  PageAction want;
};

TEST(PageCommand, Table) {
  // Several rows break two rules at once to fix the precedence. "say hi\rstop" on a stopped server
  // expects kNotOneLine, and "stop" on a stopped server expects kWarnStopped. kStarting counts as
  // running, so commands are sent or guarded there as well.
  const PageCase cases[] = {
      {"  say hi  ", kOnline, true, PageAction::kSend},
      {"say hi", kStarting, true, PageAction::kSend},
      {"   ", kOnline, true, PageAction::kNothing},
      {"say hi", kStopped, true, PageAction::kWarnStopped},
      {"stop", kStopped, true, PageAction::kWarnStopped},
      {"say hi", kCrashed, false, PageAction::kWarnStopped},
      {"stop", kOnline, true, PageAction::kWarnDestructive},
      {"/stop", kOnline, true, PageAction::kWarnDestructive},
      {"minecraft:stop", kOnline, true, PageAction::kWarnDestructive},
      {"STOP", kOnline, true, PageAction::kWarnDestructive},
      {"op Alex", kOnline, true, PageAction::kWarnDestructive},
      {"ban Steve", kStarting, true, PageAction::kWarnDestructive},
      {"whitelist off", kOnline, true, PageAction::kWarnDestructive},
      {"deop Alex", kOnline, true, PageAction::kSend},
      {"say hi\nstop", kOnline, true, PageAction::kNotOneLine},
      {"say hi\rstop", kStopped, true, PageAction::kNotOneLine},
      {"say hi", kOnline, false, PageAction::kNoProcess},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed) + " " + std::string(supervisor::StateWord(c.state)));
    // The guard and the decision both get the trimmed text. Untrimmed, "   " would not be empty
    // and would miss kNothing.
    const std::string cmd = TrimCommand(c.typed);
    EXPECT_EQ(DecidePageCommand(cmd, c.state, IsDestructive("minecraft-java", cmd), c.has_process), c.want);
  }
}

struct DashboardCase {
  std::string typed;
  supervisor::State state;
  // Matters only for destructive commands; "say hi" is sent without it.
  bool confirmed;
  bool has_process;
  DashboardAction want;
};

TEST(DashboardCommand, Table) {
  // Most destructive commands appear with and without confirmation, so the flag is the only
  // difference between kNeedsConfirmation and kSend. Confirmation does not excuse a line feed, a
  // kStopping state or a missing process, as the rows with confirmed set to true show.
  const DashboardCase cases[] = {
      {"say hi", kOnline, false, true, DashboardAction::kSend},
      {"  ", kOnline, false, true, DashboardAction::kNothing},
      {"stop", kOnline, false, true, DashboardAction::kNeedsConfirmation},
      {"stop", kOnline, true, true, DashboardAction::kSend},
      {"/stop", kOnline, false, true, DashboardAction::kNeedsConfirmation},
      {"/stop", kOnline, true, true, DashboardAction::kSend},
      {"minecraft:stop", kStarting, false, true, DashboardAction::kNeedsConfirmation},
      {"STOP", kOnline, true, true, DashboardAction::kSend},
      {"op Alex", kOnline, false, true, DashboardAction::kNeedsConfirmation},
      {"op Alex", kOnline, true, true, DashboardAction::kSend},
      {"deop Alex", kOnline, false, true, DashboardAction::kSend},
      {"ban Steve", kOnline, false, true, DashboardAction::kNeedsConfirmation},
      {"whitelist off", kOnline, false, true, DashboardAction::kNeedsConfirmation},
      {"whitelist off", kOnline, true, true, DashboardAction::kSend},
      {"whitelist on", kOnline, false, true, DashboardAction::kSend},
      // The line feed would smuggle a stop past the guard as a "say".
      {"say hi\nstop", kOnline, false, true, DashboardAction::kNotOneLine},
      {"say hi\nstop", kOnline, true, true, DashboardAction::kNotOneLine},
      {"stop", kStopped, false, true, DashboardAction::kNotRunning},
      {"say hi", kStopping, true, true, DashboardAction::kNotRunning},
      {"stop", kOnline, false, false, DashboardAction::kNeedsConfirmation},
      {"stop", kOnline, true, false, DashboardAction::kNotRunning},
      {"say hi", kOnline, false, false, DashboardAction::kNotRunning},
  };
  for (const DashboardCase& c : cases) {
    // The confirmed flag goes into the trace because paired rows share the same text and state.
    SCOPED_TRACE(::testing::PrintToString(c.typed) + " " + std::string(supervisor::StateWord(c.state)) +
                 (c.confirmed ? " confirmed" : ""));
    const std::string cmd = TrimCommand(c.typed);
    EXPECT_EQ(DecideDashboardCommand(cmd, c.state, IsDestructive("minecraft-java", cmd), c.confirmed,
                                     c.has_process),
              c.want);
  }
}

// Compares whole strings, since these texts are shown to users or returned as errors. "STOP" must
// come back as typed, not in its lower-cased guard form.
TEST(ConsoleLines, Texts) {
  EXPECT_EQ(EchoLine("say hi"), "> say hi");
  EXPECT_EQ(NotStartedWarning(kStopped), "Server is stopped. Start it first.");
  EXPECT_EQ(NotStartedWarning(kCrashed), "Server is crashed. Start it first.");
  EXPECT_EQ(DestructiveWarning("STOP"), "\"STOP\" is a destructive command. Use the Stop button instead.");
  EXPECT_EQ(kErrNoServerConfigured.message(), "ui: no server configured");
  EXPECT_EQ(kErrProcessNotRunning.message(), "ui: server process not running");
  EXPECT_EQ(kErrDashboardNoServer.message(), "no server configured");
  EXPECT_EQ(kErrConsoleUnavailable.message(), "console is unavailable for this run; restart the server");
}

}  // namespace
}  // namespace hv::ui
