#include "ui/console_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.h"

namespace hv::ui {
namespace {

recipespec::Recipe Vanilla() {
  auto recipe = catalog::LoadEmbeddedRecipe("minecraft-java");
  EXPECT_TRUE(recipe.ok()) << recipe.error().message();
  return recipe.ok() ? *recipe : recipespec::Recipe{};
}

TEST(Destructive, BuiltInListAsTheGuardSeesIt) {
  const recipespec::Recipe vanilla = Vanilla();
  ASSERT_TRUE(vanilla.command_channel.has_value());
  struct Case {
    std::string command;
    bool destructive;
  };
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
    EXPECT_EQ(IsDestructive("minecraft-java", c.command), c.destructive);
  }
}

TEST(Destructive, NoChannelOrUnknownGameHasNone) {
  recipespec::Recipe bare = Vanilla();
  bare.command_channel.reset();
  EXPECT_FALSE(IsDestructive(bare, "stop"));
  EXPECT_FALSE(IsDestructive("no-such-game", "stop"));
}

TEST(Destructive, EntriesAreComparedAsWritten) {
  recipespec::Recipe r;
  r.command_channel = recipespec::CommandChannel{};
  r.command_channel->destructive_confirm = {"Kill", "save-off"};
  EXPECT_FALSE(IsDestructive(r, "Kill"));  // the command is lower-cased, the entry is not
  EXPECT_TRUE(IsDestructive(r, "SAVE-OFF"));
  EXPECT_TRUE(IsDestructive(r, "save-off now"));
}

TEST(ConsoleLine, OneLineOnly) {
  struct Case {
    std::string command;
    bool ok;
  };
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
    SCOPED_TRACE(testing::PrintToString(c.command));
    Error e = CheckConsoleLine(c.command);
    EXPECT_EQ(e.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(e.is(ErrCommandNotOneLine));
      EXPECT_EQ(e.message(), "ui: a console command must be one line without control characters");
    }
  }
}

TEST(ConsoleLine, TrimKeepsTheInside) {
  EXPECT_EQ(TrimCommand("  say hi \t\r\n"), "say hi");
  EXPECT_EQ(TrimCommand(" \n "), "");
  EXPECT_EQ(TrimCommand("say hi\nstop\n"), "say hi\nstop");
}

// The path of one typed command through the guard, as the service runs it.
struct PageCase {
  std::string typed;
  std::string state;
  bool has_process;
  PageAction want;
};

TEST(PageCommand, Table) {
  const PageCase cases[] = {
      {"  say hi  ", "online", true, PageAction::kSend},
      {"say hi", "starting", true, PageAction::kSend},
      {"   ", "online", true, PageAction::kNothing},
      {"say hi", "stopped", true, PageAction::kWarnStopped},
      {"stop", "stopped", true, PageAction::kWarnStopped},
      {"say hi", "crashed", false, PageAction::kWarnStopped},
      {"stop", "online", true, PageAction::kWarnDestructive},
      {"/stop", "online", true, PageAction::kWarnDestructive},
      {"minecraft:stop", "online", true, PageAction::kWarnDestructive},
      {"STOP", "online", true, PageAction::kWarnDestructive},
      {"op Alex", "online", true, PageAction::kWarnDestructive},
      {"ban Steve", "starting", true, PageAction::kWarnDestructive},
      {"whitelist off", "online", true, PageAction::kWarnDestructive},
      {"deop Alex", "online", true, PageAction::kSend},
      {"say hi\nstop", "online", true, PageAction::kNotOneLine},
      {"say hi\rstop", "stopped", true, PageAction::kNotOneLine},
      {"say hi", "online", false, PageAction::kNoProcess},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed) + " " + c.state);
    const std::string cmd = TrimCommand(c.typed);
    EXPECT_EQ(DecidePageCommand(cmd, c.state, IsDestructive("minecraft-java", cmd), c.has_process), c.want);
  }
}

struct DashboardCase {
  std::string typed;
  std::string state;
  bool confirmed;
  bool has_process;
  DashboardAction want;
};

TEST(DashboardCommand, Table) {
  const DashboardCase cases[] = {
      {"say hi", "online", false, true, DashboardAction::kSend},
      {"  ", "online", false, true, DashboardAction::kNothing},
      {"stop", "online", false, true, DashboardAction::kNeedsConfirmation},
      {"stop", "online", true, true, DashboardAction::kSend},
      {"/stop", "online", false, true, DashboardAction::kNeedsConfirmation},
      {"/stop", "online", true, true, DashboardAction::kSend},
      {"minecraft:stop", "starting", false, true, DashboardAction::kNeedsConfirmation},
      {"STOP", "online", true, true, DashboardAction::kSend},
      {"op Alex", "online", false, true, DashboardAction::kNeedsConfirmation},
      {"op Alex", "online", true, true, DashboardAction::kSend},
      {"deop Alex", "online", false, true, DashboardAction::kSend},
      {"ban Steve", "online", false, true, DashboardAction::kNeedsConfirmation},
      {"whitelist off", "online", false, true, DashboardAction::kNeedsConfirmation},
      {"whitelist off", "online", true, true, DashboardAction::kSend},
      {"whitelist on", "online", false, true, DashboardAction::kSend},
      // The line feed would smuggle a stop past the guard as a "say".
      {"say hi\nstop", "online", false, true, DashboardAction::kNotOneLine},
      {"say hi\nstop", "online", true, true, DashboardAction::kNotOneLine},
      {"stop", "stopped", false, true, DashboardAction::kNotRunning},
      {"say hi", "stopping", true, true, DashboardAction::kNotRunning},
      {"stop", "online", false, false, DashboardAction::kNeedsConfirmation},
      {"stop", "online", true, false, DashboardAction::kNotRunning},
      {"say hi", "online", false, false, DashboardAction::kNotRunning},
  };
  for (const DashboardCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed) + " " + c.state + (c.confirmed ? " confirmed" : ""));
    const std::string cmd = TrimCommand(c.typed);
    EXPECT_EQ(DecideDashboardCommand(cmd, c.state, IsDestructive("minecraft-java", cmd), c.confirmed,
                                     c.has_process),
              c.want);
  }
}

TEST(ConsoleLines, Texts) {
  EXPECT_EQ(EchoLine("say hi"), "> say hi");
  EXPECT_EQ(NotStartedWarning("stopped"), "Server is stopped. Start it first.");
  EXPECT_EQ(DestructiveWarning("STOP"), "\"STOP\" is a destructive command. Use the Stop button instead.");
  EXPECT_EQ(ErrNoServerConfigured.message(), "ui: no server configured");
  EXPECT_EQ(ErrProcessNotRunning.message(), "ui: server process not running");
  EXPECT_EQ(ErrDashboardNoServer.message(), "no server configured");
  EXPECT_EQ(ErrConsoleUnavailable.message(), "console is unavailable for this run; restart the server");
}

}  // namespace
}  // namespace hv::ui
