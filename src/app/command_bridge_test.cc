#include "app/command_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace hv::app {
namespace {

namespace gw = agentgw::v1;
using Clock = std::chrono::system_clock;

// An in-process Commander that records each call and answers as told.
class FakeCommander : public agentctrl::Commander {
 public:
  // Apart from CurrentServerID, the overrides go through Call, so recording, throwing, blocking
  // and the returned Error behave alike for each action.
  Error BackupServer() override { return Call("backup"); }
  // Records "current" itself instead of using Call, so the hosted-server lookup never blocks,
  // never throws and does not count as an action in progress. The entry lets a test see whether
  // the lookup took place at all.
  std::string CurrentServerID() override {
    std::lock_guard lock(mu_);
    calls_.push_back("current");
    return hosted;
  }
  Error InstallServer(const agentctrl::InstallRequest& req) override {
    {
      // The lock has its own scope because Call locks the same mutex, which is not recursive;
      // holding it across the call would deadlock.
      std::lock_guard lock(mu_);
      installs.push_back(req);
    }
    return Call("install");
  }
  Error RestartServer() override { return Call("restart"); }
  Error SendConsole(std::string_view line, bool confirmed) override {
    // The confirmed flag is folded into the recorded text, so one string comparison checks both
    // the trimmed line and the flag.
    return Call("console " + std::string(line) + (confirmed ? " (confirmed)" : ""));
  }
  Error StartServer() override { return Call("start"); }
  Error StopServer() override { return Call("stop"); }

  // Returns a copy taken under the lock, so the caller can compare it while other tasks still add
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The public settings are meant to be set before the commander is used from other threads; a
  // test writes them without the lock. An empty string means that nothing is hosted.
  std::string hosted;
  Error answer;              // returned by every action
  bool throw_std = false;    // StartServer throws std::runtime_error
  bool throw_other = false;  // StartServer throws an int
  bool block = false;        // actions wait until Release()
  std::vector<agentctrl::InstallRequest> installs;

  // Returns once exactly n actions are inside Call at the same moment. Set block first: otherwise
  // an action may enter and leave before the waiting thread looks, and the count could be missed.
  void WaitInside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ == n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The flag stays false afterwards, so actions that start later pass straight through as well.
    // It is changed under the lock so that no action can miss the wake-up between testing the flag
    // and going to sleep.
    block = false;
    cv_.notify_all();
  }
  // The highest number of actions ever inside Call together, which is what a concurrency limit is
  // checked against.
  int MaxInside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }

 private:
  // Common body of the actions: records the call, may throw, then counts itself in, waits while
  // block is set, counts itself out and returns the configured answer.
  Error Call(std::string what) {
    std::unique_lock lock(mu_);
    calls_.push_back(what);
    // The throws come after the call is recorded but before inside_ is raised, so an exception
    // leaves the count balanced, and unwinding frees the lock.
    if (what == "start" && throw_std) throw std::runtime_error("boom: map index out of range");
    if (what == "start" && throw_other) throw 42;
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    // WaitInside and blocked actions sleep on the same condition variable, so all of them must be
    // woken; waking just one could pick a blocked action and leave the test asleep.
    cv_.notify_all();
    // Waiting gives up mu_, which is what allows a second action to enter and be counted while
    // this one is held.
    cv_.wait(lock, [&] { return !block; });
    --inside_;
    return answer;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int inside_ = 0;
  int max_inside_ = 0;
};

class FakeOutbox : public GatewayOutbox {
 public:
  void SendResult(const gw::CommandResult& r) override {
    std::lock_guard lock(mu_);
    results.push_back(r);
    cv_.notify_all();
  }
  void ReportServerState(const gw::ServerStateReport& r) override {
    std::lock_guard lock(mu_);
    reports.push_back(r);
  }
  void SendLogBatch(gw::LogBatch b) override {
    std::lock_guard lock(mu_);
    batches.push_back(std::move(b));
  }
  void WaitResults(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return results.size() == n; });
  }
  std::vector<gw::CommandResult> results;
  std::vector<gw::ServerStateReport> reports;
  std::vector<gw::LogBatch> batches;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Log lines without their time.
class LogCapture {
 public:
  // The logger's callback holds a pointer to this object, so the capture must outlive each logger
  // made from it and everything that keeps a copy of one.
  log::Logger Logger() {
    return log::Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Cuts whatever precedes the level field, so expected lines need no clock value. The search
      // includes the leading space and the +1 drops it again: "x level=INFO msg=a" is kept as
      // "level=INFO msg=a". A line without the field is kept whole.
      const size_t level = line.find(" level=");
      lines_.emplace_back(level == std::string_view::npos ? line : line.substr(level + 1));
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// With the default empty server_id the command addresses no particular server, so the
// hosted-server lookup is skipped.
gw::Command Cmd(std::string id, gw::CommandType type, std::string server_id = "") {
  gw::Command c;
  c.set_command_id(std::move(id));
  c.set_type(type);
  c.set_server_id(std::move(server_id));
  return c;
}

// One row of the execution table. The number that starts each name is the position of the deciding
// check, so the rows also document the order of the checks.
struct ExecCase {
  std::string name;
  gw::Command cmd;
  bool registered;     // a Commander is registered
  std::string hosted;  // its CurrentServerID
  Error answer;        // what its action returns
  CommandOutcome want;
  std::vector<std::string> want_calls;
};

// Wraps neither of the known agentctrl errors, so it has to end up in the general command_failed
// class.
const Error kBroken("ui: world folder is locked");

std::vector<ExecCase> ExecCases() {
  gw::Command install = Cmd("c1", gw::COMMAND_TYPE_INSTALL, "a");
  install.set_recipe_id("minecraft-vanilla");
  gw::Command console = Cmd("c1", gw::COMMAND_TYPE_CONSOLE);
  console.set_console_line("  say hi \t");
  gw::Command blank_console = Cmd("c1", gw::COMMAND_TYPE_CONSOLE);
  blank_console.set_console_line(" \t\n\xC2\xA0\xE3\x80\x80 ");
  gw::Command no_id_install = Cmd("", gw::COMMAND_TYPE_INSTALL);
  gw::Command no_recipe = Cmd("c1", gw::COMMAND_TYPE_INSTALL, "a");
  gw::Command blank_console_unsupported_check = blank_console;
  // Consent times the clock cannot hold: seconds beyond its range (either
  // way), nanos outside a second.
  auto consent_at = [&](int64_t seconds, int32_t nanos) {
    gw::Command c = install;
    c.mutable_consent()->mutable_consented_at()->set_seconds(seconds);
    c.mutable_consent()->mutable_consented_at()->set_nanos(nanos);
    return c;
  };
  const CommandOutcome bad_time{false, "invalid_command", "install consent time is out of range"};
  const std::string unavailable = "no command surface registered (is the agent UI running?)";
  const Error confirm = Wrap(agentctrl::kErrNeedsConfirmation, "ui: console: ");
  const Error offline = Wrap(agentctrl::kErrServerNotRunning, "ui: ");
  return {
      {"1 empty id comes first",
       no_id_install,
       true,
       "",
       {},
       {false, "invalid_command", "command_id is required"},
       {}},
      {"1 empty id without commander",
       Cmd("", gw::COMMAND_TYPE_START),
       false,
       "",
       {},
       {false, "invalid_command", "command_id is required"},
       {}},
      {"2 install without recipe",
       no_recipe,
       true,
       "",
       {},
       {false, "invalid_command", "install requires recipe_id"},
       {}},
      {"2 consent time beyond the clock", consent_at(253'402'300'799, 0), true, "", {}, bad_time, {}},
      {"2 consent time before the clock", consent_at(-9'300'000'000, 0), true, "", {}, bad_time, {}},
      {"2 consent nanos past a second", consent_at(9'223'372'035, 2'000'000'000), true, "", {}, bad_time, {}},
      {"2 consent nanos negative", consent_at(1'800'000'000, -1), true, "", {}, bad_time, {}},
      {"2 consent time at the clock's end",
       consent_at(9'223'372'035, 999'999'999),
       true,
       "",
       {},
       {true, "", ""},
       {"install"}},
      {"3 console of blanks",
       blank_console,
       true,
       "b",
       {},
       {false, "invalid_command", "console requires console_line"},
       {}},
      {"4 unspecified",
       Cmd("c1", gw::COMMAND_TYPE_UNSPECIFIED),
       true,
       "",
       {},
       {false, "unsupported_action", "agent does not handle command type COMMAND_TYPE_UNSPECIFIED"},
       {}},
      {"4 apply config",
       Cmd("c1", gw::COMMAND_TYPE_APPLY_CONFIG),
       true,
       "",
       {},
       {false, "unsupported_action", "agent does not handle command type COMMAND_TYPE_APPLY_CONFIG"},
       {}},
      {"4 update game before no commander",
       Cmd("c1", gw::COMMAND_TYPE_UPDATE_GAME),
       false,
       "",
       {},
       {false, "unsupported_action", "agent does not handle command type COMMAND_TYPE_UPDATE_GAME"},
       {}},
      {"4 number outside the enum",
       Cmd("c1", static_cast<gw::CommandType>(42)),
       true,
       "",
       {},
       {false, "unsupported_action", "agent does not handle command type 42"},
       {}},
      {"4 negative number",
       Cmd("c1", static_cast<gw::CommandType>(-3)),
       true,
       "",
       {},
       {false, "unsupported_action", "agent does not handle command type -3"},
       {}},
      {"5 no commander",
       Cmd("c1", gw::COMMAND_TYPE_START, "a"),
       false,
       "",
       {},
       {false, "agent_unavailable", unavailable},
       {}},
      {"6 other server",
       Cmd("c1", gw::COMMAND_TYPE_STOP, "a"),
       true,
       "b",
       {},
       {false, "unknown_server", "this PC is not hosting server a"},
       {"current"}},
      {"6 install replaces the hosted server", install, true, "b", {}, {true, "", ""}, {"install"}},
      {"6 no server id", Cmd("c1", gw::COMMAND_TYPE_STOP), true, "b", {}, {true, "", ""}, {"stop"}},
      {"6 nothing hosted yet",
       Cmd("c1", gw::COMMAND_TYPE_STOP, "a"),
       true,
       "",
       {},
       {true, "", ""},
       {"current", "stop"}},
      {"7 same server",
       Cmd("c1", gw::COMMAND_TYPE_RESTART, "a"),
       true,
       "a",
       {},
       {true, "", ""},
       {"current", "restart"}},
      {"8 needs confirmation",
       console,
       true,
       "",
       confirm,
       {false, "needs_confirm", "ui: console: agentctrl: destructive command requires confirmation"},
       {"console say hi"}},
      {"9 server offline",
       Cmd("c1", gw::COMMAND_TYPE_BACKUP),
       true,
       "",
       offline,
       {false, "server_offline", "ui: agentctrl: server is not running"},
       {"backup"}},
      {"10 other error",
       Cmd("c1", gw::COMMAND_TYPE_START),
       true,
       "",
       kBroken,
       {false, "command_failed", "ui: world folder is locked"},
       {"start"}},
  };
}

TEST(AppCommandBridge, ExecutionTableInOrder) {
  for (const ExecCase& c : ExecCases()) {
    SCOPED_TRACE(c.name);
    // A fresh commander for each row keeps recorded calls from leaking into the next comparison.
    FakeCommander commander;
    commander.hosted = c.hosted;
    commander.answer = c.answer;
    // A null pointer stands for no registered commander; the local one then stays unused and its
    // call list must be empty.
    EXPECT_EQ(ExecuteGatewayCommand(c.registered ? &commander : nullptr, c.cmd), c.want);
    EXPECT_EQ(commander.Calls(), c.want_calls);
  }
}

TEST(AppCommandBridge, ActionTable) {
  struct Case {
    gw::CommandType type;
    std::string call;
  };
  for (const Case& c : std::vector<Case>{{gw::COMMAND_TYPE_START, "start"},
                                         {gw::COMMAND_TYPE_STOP, "stop"},
                                         {gw::COMMAND_TYPE_RESTART, "restart"},
                                         {gw::COMMAND_TYPE_BACKUP, "backup"}}) {
    SCOPED_TRACE(c.call);
    FakeCommander commander;
    EXPECT_TRUE(ExecuteGatewayCommand(&commander, Cmd("c", c.type)).ok);
    EXPECT_EQ(commander.Calls(), std::vector<std::string>{c.call});
  }

  FakeCommander commander;
  gw::Command console = Cmd("c", gw::COMMAND_TYPE_CONSOLE);
  // The line is trimmed at both ends but keeps its inner space, and the confirmation given in the
  // command must reach the commander.
  console.set_console_line("\xE3\x80\x80 stop now\n");
  console.set_console_confirmed(true);
  EXPECT_TRUE(ExecuteGatewayCommand(&commander, console).ok);
  EXPECT_EQ(commander.Calls(), std::vector<std::string>{"console stop now (confirmed)"});
}

TEST(AppCommandBridge, InstallRequestFromTheCommand) {
  gw::Command cmd = Cmd("c", gw::COMMAND_TYPE_INSTALL, "srv-9");
  cmd.set_recipe_id("minecraft-paper");
  cmd.set_recipe_version("1.21.4");
  (*cmd.mutable_config_values())["motd"] = "Hello";
  (*cmd.mutable_config_values())["max_players"] = "12";
  cmd.mutable_consent()->set_eula_accepted(true);
  cmd.mutable_consent()->set_consented_by("user@example.com");
  cmd.mutable_consent()->mutable_consented_at()->set_seconds(1'800'000'000);
  // Seconds and nanos must be combined into one time: 250,000,000 ns is the 250 ms added in the
  // expected value below.
  cmd.mutable_consent()->mutable_consented_at()->set_nanos(250'000'000);

  FakeCommander commander;
  ASSERT_TRUE(ExecuteGatewayCommand(&commander, cmd).ok);
  ASSERT_EQ(commander.installs.size(), 1u);
  agentctrl::InstallRequest want{
      "srv-9",
      "minecraft-paper",
      "1.21.4",
      {{"max_players", "12"}, {"motd", "Hello"}},
      true,
      "user@example.com",
      Clock::time_point(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250))};
  EXPECT_EQ(commander.installs[0], want);

  // Without a consent record: false, empty, the zero time.
  cmd.clear_consent();
  // ExecuteGatewayCommand does no de-duplication, so the same command with the same id can be run
  // again here; each run appends one entry to installs.
  ASSERT_TRUE(ExecuteGatewayCommand(&commander, cmd).ok);
  want.eula_accepted = false;
  want.consented_by = "";
  want.consented_at = Clock::time_point();
  EXPECT_EQ(commander.installs[1], want);

  // A consent record without a time.
  cmd.mutable_consent()->set_eula_accepted(true);
  ASSERT_TRUE(ExecuteGatewayCommand(&commander, cmd).ok);
  want.eula_accepted = true;
  // consented_at is still the epoch from the previous step: an absent timestamp gives the zero
  // time even when the consent record itself exists.
  EXPECT_EQ(commander.installs[2], want);
}

TEST(AppCommandBridge, CommandTypeNames) {
  EXPECT_EQ(CommandTypeName(gw::COMMAND_TYPE_INSTALL), "COMMAND_TYPE_INSTALL");
  EXPECT_EQ(CommandTypeName(gw::COMMAND_TYPE_BACKUP), "COMMAND_TYPE_BACKUP");
  EXPECT_EQ(CommandTypeName(9), "9");
  // The smallest int has no positive counterpart, so a conversion that negates first and then
  // prints digits would overflow here.
  EXPECT_EQ(CommandTypeName(std::numeric_limits<int>::min()), "-2147483648");
}

TEST(AppCommandBridge, TrimSpaceTakesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f"), "");
  // Different multi-byte white space on each side, some of it adjacent, must go completely, while
  // the plain space between x and y stays.
  EXPECT_EQ(TrimSpace("\xC2\x85\xC2\xA0\xE2\x80\x80x y\xE2\x80\x8A\xE2\x80\xA8\xE3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");                // an invalid byte is text
}

TEST(AppCommandBridge, SeenSetForgetsEverythingAtOnceWhenFull) {
  SeenCommands seen;
  // ASSERT rather than EXPECT, so a broken set stops the test at the first id instead of reporting
  // thousands of failures.
  for (int i = 1; i <= 4096; ++i) ASSERT_FALSE(seen.AlreadySeen("id-" + std::to_string(i)));
  EXPECT_EQ(seen.Size(), 4096u);
  EXPECT_TRUE(seen.AlreadySeen("id-1"));
  EXPECT_TRUE(seen.AlreadySeen("id-4096"));
  // Looking up a known id adds nothing, so a full set stays full and is not cleared by replays;
  // only a new id triggers the clearing.
  EXPECT_EQ(seen.Size(), 4096u);

  // The 4097th distinct id clears the set and is the only one left in it.
  EXPECT_FALSE(seen.AlreadySeen("id-4097"));
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_TRUE(seen.AlreadySeen("id-4097"));
  // Asking is also recording: this call puts id-1 back, which is why the next one returns true and
  // the size ends at 2 (id-4097 and id-1).
  EXPECT_FALSE(seen.AlreadySeen("id-1"));  // runs again
  EXPECT_TRUE(seen.AlreadySeen("id-1"));
  EXPECT_EQ(seen.Size(), 2u);
}

TEST(AppCommandBridge, EmptyIdIsNeverRecorded) {
  SeenCommands seen;
  EXPECT_FALSE(seen.AlreadySeen(""));
  EXPECT_FALSE(seen.AlreadySeen(""));
  EXPECT_EQ(seen.Size(), 0u);
  EXPECT_FALSE(CommandAlreadySeen(""));
  // This id stays in the process-wide set until the process ends, so no other test may use the
  // same one.
  EXPECT_FALSE(CommandAlreadySeen("process-wide"));
  EXPECT_TRUE(CommandAlreadySeen("process-wide"));
}

TEST(AppCommandBridge, DuplicateCommandIsExecutedAndAnsweredOnce) {
  LogCapture logs;
  FakeOutbox outbox;
  agentctrl::Registry registry;
  auto commander = std::make_shared<FakeCommander>();
  registry.Register(commander);
  SeenCommands seen;

  const gw::Command cmd = Cmd("cmd-7", gw::COMMAND_TYPE_START, "srv-1");
  OnGatewayCommand(logs.Logger(), outbox, cmd, registry, seen);
  OnGatewayCommand(logs.Logger(), outbox, cmd, registry, seen);

  // The commander hosts nothing, so the lookup for srv-1 passes and the start runs; the second
  // delivery adds neither a lookup nor an action.
  EXPECT_EQ(commander->Calls(), (std::vector<std::string>{"current", "start"}));
  ASSERT_EQ(outbox.results.size(), 1u);
  EXPECT_EQ(outbox.results[0].command_id(), "cmd-7");
  EXPECT_TRUE(outbox.results[0].ok());
  EXPECT_EQ(outbox.results[0].error_class(), "");
  EXPECT_EQ(outbox.results[0].detail(), "");
  // A replay is dropped before the "received" line is written, so it leaves just one line of its
  // own.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "level=INFO msg=\"gateway command received\" command_id=cmd-7 "
                              "type=COMMAND_TYPE_START server_id=srv-1",
                              "level=INFO msg=\"gateway command done\" command_id=cmd-7",
                              "level=INFO msg=\"gateway command replay ignored\" command_id=cmd-7",
                          }));
}

TEST(AppCommandBridge, FailuresAreAnsweredAndLoggedAtWarn) {
  LogCapture logs;
  FakeOutbox outbox;
  agentctrl::Registry registry;  // nothing registered
  SeenCommands seen;

  OnGatewayCommand(logs.Logger(), outbox, Cmd("", gw::COMMAND_TYPE_START), registry, seen);
  OnGatewayCommand(logs.Logger(), outbox, Cmd("", gw::COMMAND_TYPE_START), registry, seen);
  // The number lies outside the enum, so both the log line and the detail must show its digits in
  // place of a name.
  OnGatewayCommand(logs.Logger(), outbox, Cmd("x", static_cast<gw::CommandType>(77)), registry, seen);
  OnGatewayCommand(logs.Logger(), outbox, Cmd("y", gw::COMMAND_TYPE_STOP), registry, seen);

  ASSERT_EQ(outbox.results.size(), 4u);  // an empty id is never a replay
  EXPECT_EQ(outbox.results[0].command_id(), "");
  EXPECT_EQ(outbox.results[0].error_class(), "invalid_command");
  EXPECT_EQ(outbox.results[1].error_class(), "invalid_command");
  EXPECT_EQ(outbox.results[2].error_class(), "unsupported_action");
  EXPECT_EQ(outbox.results[3].command_id(), "y");
  EXPECT_FALSE(outbox.results[3].ok());
  EXPECT_EQ(outbox.results[3].error_class(), "agent_unavailable");
  EXPECT_EQ(outbox.results[3].detail(), "no command surface registered (is the agent UI running?)");
  // Only x and y are recorded. A command counts as seen even when it fails, so delivering it again
  // would not get it another run.
  EXPECT_EQ(seen.Size(), 2u);

  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(
      lines[0],
      "level=INFO msg=\"gateway command received\" command_id=\"\" type=COMMAND_TYPE_START server_id=\"\"");
  EXPECT_EQ(lines[1],
            "level=WARN msg=\"gateway command failed\" command_id=\"\" error_class=invalid_command "
            "detail=\"command_id is required\"");
  EXPECT_EQ(lines[4], "level=INFO msg=\"gateway command received\" command_id=x type=77 server_id=\"\"");
  EXPECT_EQ(lines[5],
            "level=WARN msg=\"gateway command failed\" command_id=x error_class=unsupported_action "
            "detail=\"agent does not handle command type 77\"");
}

TEST(AppCommandBridge, AThrowingHandlerIsAnsweredInternal) {
  struct Case {
    bool std_exception;
    // The text expected after panic= in the log. A std::exception supplies its message, quoted
    // because it contains spaces; a thrown int carries no message, so the word unknown is logged.
    std::string panic;
  };
  for (const Case& c : std::vector<Case>{{true, "\"boom: map index out of range\""}, {false, "unknown"}}) {
    SCOPED_TRACE(c.panic);
    LogCapture logs;
    FakeOutbox outbox;
    agentctrl::Registry registry;
    auto commander = std::make_shared<FakeCommander>();
    commander->throw_std = c.std_exception;
    commander->throw_other = !c.std_exception;
    registry.Register(commander);
    SeenCommands seen;

    OnGatewayCommand(logs.Logger(), outbox, Cmd("p1", gw::COMMAND_TYPE_START), registry, seen);

    ASSERT_EQ(outbox.results.size(), 1u);
    EXPECT_EQ(outbox.results[0].command_id(), "p1");
    EXPECT_FALSE(outbox.results[0].ok());
    EXPECT_EQ(outbox.results[0].error_class(), "internal");
    // The answer carries a fixed text, and the exception's own message appears only in the local
    // log.
    EXPECT_EQ(outbox.results[0].detail(), "command handler panicked");
    const std::vector<std::string> lines = logs.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "level=ERROR msg=\"gateway command handler panicked\" panic=" + c.panic + " command_id=p1");
    EXPECT_EQ(lines[2],
              "level=WARN msg=\"gateway command failed\" command_id=p1 error_class=internal "
              "detail=\"command handler panicked\"");
    // A panicked command stays seen: a replay is not executed again.
    OnGatewayCommand(logs.Logger(), outbox, Cmd("p1", gw::COMMAND_TYPE_START), registry, seen);
    EXPECT_EQ(outbox.results.size(), 1u);
  }
}

TEST(AppCommandBridge, StateWordTable) {
  const std::vector<std::pair<std::string, gw::ServerStatus>> table{
      {"installing", gw::SERVER_STATUS_INSTALLING},
      {"starting", gw::SERVER_STATUS_STARTING},
      {"online", gw::SERVER_STATUS_ONLINE},
      {"stopping", gw::SERVER_STATUS_STOPPING},
      {"stopped", gw::SERVER_STATUS_STOPPED},
      {"crashed", gw::SERVER_STATUS_CRASHED},
      {"crashlooping", gw::SERVER_STATUS_CRASHLOOPING},
  };
  for (const auto& [word, status] : table) {
    SCOPED_TRACE(word);
    EXPECT_EQ(StatusForWord(word), status);
  }
  // Matching is exact: case and trailing blanks count, and "unspecified" is not a state word even
  // though the enum has such a value.
  for (const std::string word : {"paused", "", "Online", "online ", "unspecified"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(StatusForWord(word), std::nullopt);
  }
}

TEST(AppCommandBridge, PlayerCountNarrowingClamps) {
  // Held as 64-bit values so that kMax + 1 and kMin - 1 below are real out-of-range inputs rather
  // than 32-bit overflows.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  const std::vector<std::pair<int64_t, int32_t>> cases{
      {0, 0},
      {7, 7},
      {-1, -1},
      {kMax, std::numeric_limits<int32_t>::max()},
      {kMax + 1, std::numeric_limits<int32_t>::max()},
      {int64_t{1} << 32, std::numeric_limits<int32_t>::max()},  // would wrap to 0
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
      {kMin, std::numeric_limits<int32_t>::min()},
      {kMin - 1, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min()},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NarrowPlayerCount(in), want);
  }
}

TEST(AppCommandBridge, StateReporterQueuesMappedReports) {
  LogCapture logs;
  auto outbox = std::make_shared<FakeOutbox>();
  // A fixed clock makes the report time exact. The 123 ns part needs a system_clock with
  // nanosecond ticks, since chrono does not convert implicitly to a coarser duration.
  const Clock::time_point now =
      Clock::time_point(std::chrono::seconds(1'765'000'000) + std::chrono::nanoseconds(123));
  agentctrl::Registry registry;
  registry.RegisterReporter(MakeStateReporter(logs.Logger(), outbox, [&] { return now; }));

  registry.ReportState("srv-1", "online", "", 3, "slp", true);
  registry.ReportState("srv-1", "crashed", "exit status 1", std::nullopt, "", false);
  registry.ReportState("srv-1", "online", "", int64_t{1} << 40, "slp", false);
  // The fourth report has a word outside the table, so only three reports arrive and the single
  // log line below belongs to this one.
  registry.ReportState("srv-2", "paused", "", 1, "slp", false);

  ASSERT_EQ(outbox->reports.size(), 3u);
  const gw::ServerStateReport& r = outbox->reports[0];
  EXPECT_EQ(r.server_id(), "srv-1");
  EXPECT_EQ(r.status(), gw::SERVER_STATUS_ONLINE);
  EXPECT_EQ(r.at().seconds(), 1'765'000'000);
  EXPECT_EQ(r.at().nanos(), 123);
  EXPECT_EQ(r.detail(), "");
  EXPECT_EQ(r.player_count(), 3);
  EXPECT_EQ(r.player_count_source(), "slp");
  EXPECT_TRUE(r.first_player_connected());
  EXPECT_EQ(r.tail_log_lines_size(), 0);

  EXPECT_EQ(outbox->reports[1].status(), gw::SERVER_STATUS_CRASHED);
  EXPECT_EQ(outbox->reports[1].detail(), "exit status 1");
  // -1 marks a missing count, which keeps it distinct from a server that really has 0 players.
  EXPECT_EQ(outbox->reports[1].player_count(), -1);
  EXPECT_EQ(outbox->reports[1].player_count_source(), "");
  EXPECT_FALSE(outbox->reports[1].first_player_connected());
  // 2^40 does not fit in 32 bits; plain truncation would give 0, so the clamped maximum is
  // expected.
  EXPECT_EQ(outbox->reports[2].player_count(), std::numeric_limits<int32_t>::max());

  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "level=WARN msg=\"state report with unknown status dropped\" status=paused "
                              "server_id=srv-2"});
}

TEST(AppCommandBridge, ReportsAfterTheSessionEndedAreDropped) {
  LogCapture logs;
  agentctrl::Registry registry;
  std::weak_ptr<FakeOutbox> ended;
  {
    auto outbox = std::make_shared<FakeOutbox>();
    ended = outbox;
    registry.RegisterReporter(MakeStateReporter(logs.Logger(), outbox));
    registry.RegisterLogSender(MakeLogSender(outbox));
    // While the session lives, reports and lines reach it.
    registry.ReportState("srv-1", "online", "", 1, "slp", false);
    registry.SendLogs(agentctrl::LogBatch{"srv-1", 1, {agentctrl::LogLine{{}, "info", "x"}}});
    EXPECT_EQ(outbox->reports.size(), 1u);
    EXPECT_EQ(outbox->batches.size(), 1u);
  }
  // The registered functions do not keep the ended session's outbox: what
  // comes later has nowhere to go and is dropped (a function that still
  // reached the outbox would keep it alive, or touch it freed).
  EXPECT_TRUE(ended.expired());
  registry.ReportState("srv-1", "online", "", 1, "slp", false);
  registry.SendLogs(agentctrl::LogBatch{"srv-1", 2, {agentctrl::LogLine{{}, "info", "y"}}});
  registry.ReportState("srv-1", "paused", "", 1, "slp", false);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "level=WARN msg=\"state report with unknown status dropped\" status=paused "
                              "server_id=srv-1"});  // the unknown word is still logged
}

TEST(AppCommandBridge, LogSenderConvertsTheBatch) {
  auto outbox = std::make_shared<FakeOutbox>();
  agentctrl::Registry registry;
  registry.RegisterLogSender(MakeLogSender(outbox));
  const Clock::time_point t1 = Clock::time_point(std::chrono::milliseconds(1'765'000'000'500));
  // Lies 1.5 s before the epoch and must be rounded down: -2 s plus 500,000,000 ns. Truncating
  // towards zero would give -1 s and a negative nanos part, which a protobuf Timestamp does not
  // allow.
  const Clock::time_point before_epoch = Clock::time_point(-std::chrono::milliseconds(1'500));
  registry.SendLogs(agentctrl::LogBatch{
      "srv-1",
      4000,
      {{t1, "info", "Done (3.2s)! For help, type \"help\""}, {before_epoch, "", "odd clock"}}});

  ASSERT_EQ(outbox->batches.size(), 1u);
  const gw::LogBatch& b = outbox->batches[0];
  EXPECT_EQ(b.server_id(), "srv-1");
  EXPECT_EQ(b.first_seq(), 4000u);
  ASSERT_EQ(b.lines_size(), 2);
  EXPECT_EQ(b.lines(0).line(), "Done (3.2s)! For help, type \"help\"");
  EXPECT_EQ(b.lines(0).level(), "info");
  EXPECT_EQ(b.lines(0).at().seconds(), 1'765'000'000);
  EXPECT_EQ(b.lines(0).at().nanos(), 500'000'000);
  EXPECT_EQ(b.lines(1).level(), "");
  EXPECT_EQ(b.lines(1).at().seconds(), -2);  // nanos stay in [0, 1e9)
  EXPECT_EQ(b.lines(1).at().nanos(), 500'000'000);
}

TEST(AppCommandBridge, RunnerBoundsConcurrentCommands) {
  LogCapture logs;
  auto outbox = std::make_shared<FakeOutbox>();
  agentctrl::Registry registry;
  auto commander = std::make_shared<FakeCommander>();
  // Set before the first command is handed over, so each started action stays inside until
  // Release.
  commander->block = true;
  registry.Register(commander);
  SeenCommands seen;
  // Declared last, so its destructor joins the tasks before the commander, outbox, registry and
  // seen set they use go away.
  CommandRunner runner(logs.Logger(), outbox, registry, seen, 2);

  for (int i = 0; i < 6; ++i) runner.OnCommand(Cmd("c" + std::to_string(i), gw::COMMAND_TYPE_START));
  // Once both slots are known to be occupied, the remaining 6 - 2 = 4 commands must still be
  // waiting.
  commander->WaitInside(2);
  EXPECT_EQ(runner.Waiting(), 4u);
  commander->Release();
  outbox->WaitResults(6);
  // Exactly 2: WaitInside has already shown that two ran together, and a third at any point would
  // have raised the maximum.
  EXPECT_EQ(commander->MaxInside(), 2);
  for (const auto& r : outbox->results) EXPECT_TRUE(r.ok()) << r.command_id();
}

TEST(AppCommandBridge, RunnerShutdownDropsWaitingCommandsUnseen) {
  LogCapture logs;
  auto outbox = std::make_shared<FakeOutbox>();
  agentctrl::Registry registry;
  auto commander = std::make_shared<FakeCommander>();
  commander->block = true;
  registry.Register(commander);
  SeenCommands seen;
  // With a limit of one, c0 runs while c1 and c2 wait.
  CommandRunner runner(logs.Logger(), outbox, registry, seen, 1);

  for (int i = 0; i < 3; ++i) runner.OnCommand(Cmd("c" + std::to_string(i), gw::COMMAND_TYPE_STOP));
  // Makes sure c0 is already running when the shutdown begins, so that it is not among the dropped
  // commands.
  commander->WaitInside(1);
  // Shutdown waits for the running command, which is held until Release. Called on this thread it
  // would never return, hence the separate one.
  std::thread closer([&] { runner.Shutdown(); });
  while (runner.Waiting() != 0) std::this_thread::yield();
  // Released only after the waiting commands are gone; if c0 finished earlier, c1 could take its
  // slot and be executed instead of dropped.
  commander->Release();
  closer.join();

  ASSERT_EQ(outbox->results.size(), 1u);  // the running command was answered
  EXPECT_EQ(outbox->results[0].command_id(), "c0");
  // An id is recorded when its task runs, not when OnCommand accepts it, so only c0 is in the set.
  EXPECT_EQ(seen.Size(), 1u);  // the dropped ones may come again
  EXPECT_FALSE(seen.AlreadySeen("c1"));
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  // The two dropped commands are c1 and c2. The warning comes after the lines of c0, and there is
  // only one for both. The runner's destructor calls Shutdown again later, so a second call has to
  // be harmless.
  EXPECT_EQ(lines.back(), "level=WARN msg=\"gateway commands dropped at shutdown\" count=2");
}

}  // namespace
}  // namespace hv::app
