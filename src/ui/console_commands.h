// The rules of a console command, before anything reaches the game server:
// the one-line check, the destructive-command guard and what a command from
// the page or from the dashboard leads to. Pure functions: the service reads
// its record, launcher and state, asks these, and then pushes the lines
// and writes to the process itself.
//
//   std::string cmd = TrimCommand(typed);
//   switch (DecidePageCommand(cmd, state, IsDestructive(game_id, cmd), has_process)) { ... }
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "recipespec/recipespec.h"
#include "supervisor/supervisor.h"

namespace hv::ui {

// A command containing a line feed, a carriage return or any other control
// character (after trimming): "ui: a console command must be one line without
// control characters".
extern const Error kErrCommandNotOneLine;
// From the page with nothing mounted: "ui: no server configured".
extern const Error kErrNoServerConfigured;
// From the page with no live process although the state says it runs:
// "ui: server process not running".
extern const Error kErrProcessNotRunning;
// From the dashboard with nothing mounted: "no server configured".
extern const Error kErrDashboardNoServer;
// From the dashboard when the process was adopted and has no standard input:
// "console is unavailable for this run; restart the server".
extern const Error kErrConsoleUnavailable;

// The command without white space at either end.
std::string TrimCommand(std::string_view command);

// Refuses a command that is not exactly one line: any C0 control character
// (line feed and carriage return included), DEL, or a C1 control character.
// Without this, "say hi\nstop" would pass the guard as a "say" and reach the
// server as two commands.
Error CheckConsoleLine(std::string_view command);

// The command as the guard compares it: lower-cased, one leading "/" and then
// one "minecraft:" namespace removed ("/Minecraft:STOP now" -> "stop now").
std::string GuardForm(std::string_view command);

// Whether `command` is destructive for `recipe`: its guard form equals an
// entry of the command channel's destructive_confirm list or starts with one
// followed by a space. Entries are compared as written. A recipe without a
// command channel has no destructive commands.
bool IsDestructive(const recipespec::Recipe& recipe, std::string_view command);
// The same for the built-in recipe `game_id`; an unknown game has none.
bool IsDestructive(std::string_view game_id, std::string_view command);

// What a command typed on the page (SendCommand) leads to.
enum class PageAction {
  kNothing,          // empty command: nothing happens, no error
  kNotOneLine,       // kErrCommandNotOneLine
  kWarnStopped,      // push NotStartedWarning(state), no error
  kWarnDestructive,  // push DestructiveWarning(command), nothing sent, no error
  kNoProcess,        // kErrProcessNotRunning
  kSend,             // push EchoLine(command), write it to standard input
};
// `command` is already trimmed; `state` is the service's state. Asked after
// the service found a mounted record and its launcher.
PageAction DecidePageCommand(std::string_view command, supervisor::State state, bool destructive,
                             bool has_process);

// What a command from the dashboard (SendConsole) leads to.
enum class DashboardAction {
  kNothing,            // empty command: nothing happens, no error
  kNotOneLine,         // kErrCommandNotOneLine
  kNeedsConfirmation,  // the bridge's "agentctrl: destructive command requires confirmation"
  kNotRunning,         // the bridge's "agentctrl: server is not running"
  kSend,               // push EchoLine(command), write it to standard input
};
DashboardAction DecideDashboardCommand(std::string_view command, supervisor::State state, bool destructive,
                                       bool confirmed, bool has_process);

// The lines the service pushes into the console ring for a command.
std::string EchoLine(std::string_view command);          // "> " + command (kind "")
std::string NotStartedWarning(supervisor::State state);  // "Server is <state word>. Start it first." (warn)
std::string DestructiveWarning(
    std::string_view command);  // "\"<command>\" is a destructive command. ..." (warn)
// (warn) after the supervisor's standard-input-unavailable error.
inline constexpr std::string_view kAdoptedConsoleWarning =
    "Commands are unavailable for this run (the agent reconnected to an already-running server). Restart the "
    "server to get the console back.";

}  // namespace hv::ui
