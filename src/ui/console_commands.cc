#include "ui/console_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "catalog/catalog.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace hv::ui {

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to this translation unit.
const Error kErrCommandNotOneLine("ui: a console command must be one line without control characters");
const Error kErrNoServerConfigured("ui: no server configured");
const Error kErrProcessNotRunning("ui: server process not running");
const Error kErrDashboardNoServer("no server configured");
const Error kErrConsoleUnavailable("console is unavailable for this run; restart the server");

namespace {

// A fixed ASCII set, so the result does not depend on the locale and a negative char is harmless,
// unlike with std::isspace.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

// Removes at most one occurrence. substr clamps its length, so an s shorter than prefix simply
// fails to match.
std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string TrimCommand(std::string_view command) {
  while (!command.empty() && IsSpace(command.front())) command.remove_prefix(1);
  while (!command.empty() && IsSpace(command.back())) command.remove_suffix(1);
  return std::string(command);
}

Error CheckConsoleLine(std::string_view command) {
  // Checks code points, not bytes: U+2713 is encoded as E2 9C 93, and a bytewise test would take
  // 9C for a C1 control. The loop ends only if DecodeRune reports a size of at least 1 for
  // non-empty input.
  while (!command.empty()) {
    auto [rune, size] = DecodeRune(command);
    if (IsControl(rune)) return kErrCommandNotOneLine;
    command.remove_prefix(size);
  }
  return Error();
}

std::string GuardForm(std::string_view command) {
  const std::string lower = AsciiStrToLower(command);
  // rest is a view into lower, so the result is copied out before lower is destroyed. The slash
  // goes first: "/minecraft:stop" becomes "stop", but "minecraft:/stop" becomes "/stop".
  std::string_view rest = StripPrefix(lower, "/");
  rest = StripPrefix(rest, "minecraft:");
  return std::string(rest);
}

bool IsDestructive(const recipespec::Recipe& recipe, std::string_view command) {
  if (!recipe.command_channel) return false;
  const std::string form = GuardForm(command);
  for (const std::string& entry : recipe.command_channel->destructive_confirm) {
    if (form == entry) return true;
    // The size test keeps form[entry.size()] in range. With entry "op", "opx" passes the prefix
    // test but has 'x' where the space must be.
    if (form.size() > entry.size() && form.compare(0, entry.size(), entry) == 0 &&
        form[entry.size()] == ' ') {
      return true;
    }
  }
  return false;
}

bool IsDestructive(std::string_view game_id, std::string_view command) {
  auto recipe = catalog::LoadEmbeddedRecipe(game_id);
  if (!recipe.ok()) return false;
  return IsDestructive(*recipe, command);
}

PageAction DecidePageCommand(std::string_view command, supervisor::State state, bool destructive,
                             bool has_process) {
  if (command.empty()) return PageAction::kNothing;
  // The order decides which answer wins: a two-line command gets kNotOneLine even on a stopped
  // server, and "stop" on a stopped server gets kWarnStopped, not the destructive warning.
  if (CheckConsoleLine(command)) return PageAction::kNotOneLine;
  if (!supervisor::IsRunning(state)) return PageAction::kWarnStopped;
  if (destructive) return PageAction::kWarnDestructive;
  if (!has_process) return PageAction::kNoProcess;
  return PageAction::kSend;
}

DashboardAction DecideDashboardCommand(std::string_view command, supervisor::State state, bool destructive,
                                       bool confirmed, bool has_process) {
  if (command.empty()) return DashboardAction::kNothing;
  if (CheckConsoleLine(command)) return DashboardAction::kNotOneLine;
  if (!supervisor::IsRunning(state)) return DashboardAction::kNotRunning;
  // Confirmation lifts this check alone. With no process, an unconfirmed "stop" still asks for
  // confirmation first and reports kNotRunning only once confirmed.
  if (destructive && !confirmed) return DashboardAction::kNeedsConfirmation;
  if (!has_process) return DashboardAction::kNotRunning;
  return DashboardAction::kSend;
}

std::string EchoLine(std::string_view command) { return "> " + std::string(command); }

std::string NotStartedWarning(supervisor::State state) {
  return "Server is " + std::string(supervisor::StateWord(state)) + ". Start it first.";
}

std::string DestructiveWarning(std::string_view command) {
  return fmt::format("\"{}\" is a destructive command. Use the Stop button instead.", command);
}

}  // namespace hv::ui
