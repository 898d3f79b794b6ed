// Console commands of the agent service: the replay a new console view asks
// for, commands typed on the page and commands from the dashboard, behind the
// one-line check and the destructive-command guard.
#include "agentctrl/agentctrl.h"
#include "core/utf8.h"
#include "supervisor/supervisor.h"
#include "ui/console_commands.h"
#include "ui/internal/service_mount.h"
#include "ui/service.h"

namespace hv::ui {

// Returns an empty list when nothing is mounted. Broken text is repaired in the returned lines
// only, because a game server may print any bytes while the page's JSON needs valid UTF-8.
std::vector<console::ConsoleLine> AgentService::SubscribeConsole() {
  std::shared_ptr<Mount> mount = CurrentMount();
  if (!mount) return {};
  std::vector<console::ConsoleLine> lines = mount->ring->Replay();
  for (auto& line : lines) {
    if (!ValidUtf8(line.text)) line.text = ToValidUtf8(line.text);
  }
  return lines;
}

// For the page, a command refused because the server is stopped or the command is destructive
// becomes a warning line in the console and the call still succeeds. SendConsole answers the same
// cases with errors.
Error AgentService::SendCommand(std::string_view typed) {
  const std::string command = TrimCommand(typed);
  if (command.empty()) return Error();
  std::shared_ptr<Mount> mount;
  std::string game_id;
  supervisor::State state = supervisor::State::kStopped;
  {
    // Mount, game id and state are copied together so that they belong to one moment. The lock is
    // dropped before the pipe write, and the shared pointer keeps the mount alive if the server is
    // replaced meanwhile.
    std::lock_guard lock(mu_);
    if (!mount_) return kErrNoServerConfigured;
    mount = mount_;
    game_id = mount->record.game_id;
    state = state_;
  }
  // The process is fetched once and the decision is told whether it exists. The write further down
  // relies on kSend being chosen only when proc is not null.
  auto proc = mount->tracking->Current();
  const bool destructive = IsDestructive(game_id, command);
  switch (DecidePageCommand(command, state, destructive, proc != nullptr)) {
    case PageAction::kNothing:
      return Error();
    case PageAction::kNotOneLine:
      return kErrCommandNotOneLine;
    case PageAction::kWarnStopped:
      mount->ring->Push(console::Kind::kWarn, NotStartedWarning(state));
      return Error();
    case PageAction::kWarnDestructive:
      mount->ring->Push(console::Kind::kWarn, DestructiveWarning(command));
      return Error();
    case PageAction::kNoProcess:
      return kErrProcessNotRunning;
    case PageAction::kSend:
      break;
  }
  // Echoed before the write, so the server's answer cannot appear above the command. If the write
  // fails, the echo stays.
  mount->ring->Push(console::Kind::kPlain, EchoLine(command));
  Error err = proc->WriteStdin(life_, command);
  // A process whose stdin cannot be reached is explained by a console line, and the page sees
  // success; other write errors are returned.
  if (err && err.Is(supervisor::kErrStdinUnavailable)) {
    mount->ring->Push(console::Kind::kWarn, kAdoptedConsoleWarning);
    return Error();
  }
  return err;
}

// The dashboard's caller may not see this console, so each refusal comes back as an error. A
// destructive command is turned down with kErrNeedsConfirmation, and confirmed is passed into the
// decision so that a repeated call can carry the user's consent.
Error AgentService::SendConsole(std::string_view line, bool confirmed) {
  const std::string command = TrimCommand(line);
  if (command.empty()) return Error();
  std::shared_ptr<Mount> mount;
  std::string game_id;
  supervisor::State state = supervisor::State::kStopped;
  {
    std::lock_guard lock(mu_);
    if (!mount_) return kErrDashboardNoServer;
    mount = mount_;
    game_id = mount->record.game_id;
    state = state_;
  }
  auto proc = mount->tracking->Current();
  const bool destructive = IsDestructive(game_id, command);
  switch (DecideDashboardCommand(command, state, destructive, confirmed, proc != nullptr)) {
    case DashboardAction::kNothing:
      return Error();
    case DashboardAction::kNotOneLine:
      return kErrCommandNotOneLine;
    case DashboardAction::kNeedsConfirmation:
      return agentctrl::kErrNeedsConfirmation;
    case DashboardAction::kNotRunning:
      return agentctrl::kErrServerNotRunning;
    case DashboardAction::kSend:
      break;
  }
  // As in SendCommand, the echo goes first and proc is relied on to be non-null once kSend is
  // chosen.
  mount->ring->Push(console::Kind::kPlain, EchoLine(command));
  Error err = proc->WriteStdin(life_, command);
  // Unlike the page's path, this warns in the console and also returns an error, so the sender
  // learns that nothing was delivered.
  if (err && err.Is(supervisor::kErrStdinUnavailable)) {
    mount->ring->Push(console::Kind::kWarn, kAdoptedConsoleWarning);
    return kErrConsoleUnavailable;
  }
  return err;
}

}  // namespace hv::ui
