/*
 * Turns dashboard commands into calls on the registered Commander, and the agent's states and
 * console lines into protocol messages. A command is posted to the runner's task group, where its
 * id is checked against the seen set, its fields are validated, the action is run and one result
 * goes to the outbox. Reports travel the other way through callbacks that convert and queue them
 * only while the outbox is alive. The seen set is shared by concurrent tasks and guards itself
 * with a mutex. An id is recorded before its command runs, so a repeat is dropped even if the
 * first attempt failed.
 */
#include "app/command_bridge.h"

#include <exception>
#include <limits>
#include <utility>

#include "core/utf8.h"
#include "supervisor/supervisor.h"

namespace hv::app {

namespace gw = agentgw::v1;
using Clock = std::chrono::system_clock;

namespace {

// Unicode White_Space, the set Go's unicode.IsSpace accepts.
bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces ends at U+200A; the zero-width space U+200B is not
      // White_Space and stays in the text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

void SetTimestamp(google::protobuf::Timestamp* ts, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, while a
  // Timestamp wants nanos of 0 or more counting forward. One nanosecond before the epoch gives
  // secs 0 and nanos -1, which becomes secs -1 and nanos 999,999,999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  ts->set_seconds(secs);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// Whether FromTimestamp can hold `ts`: nanos within a second (as the
// message defines them) and a time within the nanosecond clock's range.
bool FitsClock(const google::protobuf::Timestamp& ts) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // One whole second is given up at each end so that adding the nanos cannot overflow. With 64-bit
  // nanoseconds the maximum is 9,223,372,036.85 s, so the limit is 9,223,372,035, and even
  // 999,999,999 nanos on top still fit.
  constexpr int64_t kMaxSeconds = duration_cast<seconds>(nanoseconds::max()).count() - 1;
  constexpr int64_t kMinSeconds = duration_cast<seconds>(nanoseconds::min()).count() + 1;
  return ts.nanos() >= 0 && ts.nanos() <= 999'999'999 && ts.seconds() >= kMinSeconds &&
         ts.seconds() <= kMaxSeconds;
}

// Requires FitsClock(ts): the sum is computed in nanoseconds, and seconds beyond that range would
// overflow. ExecuteGatewayCommand makes that check before an install request is built. Where the
// system clock ticks more coarsely than a nanosecond, the cast drops the remainder.
Clock::time_point FromTimestamp(const google::protobuf::Timestamp& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.seconds()) +
                                                                       std::chrono::nanoseconds(ts.nanos())));
}

// Must list the same types as RunAction. A type added only there is refused as unsupported; one
// added only here reaches RunAction's default and is answered as command_failed.
bool Handled(gw::CommandType type) {
  switch (type) {
    case gw::COMMAND_TYPE_INSTALL:
    case gw::COMMAND_TYPE_START:
    case gw::COMMAND_TYPE_STOP:
    case gw::COMMAND_TYPE_RESTART:
    case gw::COMMAND_TYPE_CONSOLE:
    case gw::COMMAND_TYPE_BACKUP:
      return true;
    default:
      return false;
  }
}

agentctrl::InstallRequest InstallRequestFrom(const gw::Command& cmd) {
  agentctrl::InstallRequest req;
  req.server_id = cmd.server_id();
  req.recipe_id = cmd.recipe_id();
  req.recipe_version = cmd.recipe_version();
  req.values.insert(cmd.config_values().begin(), cmd.config_values().end());
  // Without a consent message the request keeps its default consent fields. The time is copied
  // only when present, so a missing one is not turned into the 1970 epoch.
  if (cmd.has_consent()) {
    req.eula_accepted = cmd.consent().eula_accepted();
    req.consented_by = cmd.consent().consented_by();
    if (cmd.consent().has_consented_at()) req.consented_at = FromTimestamp(cmd.consent().consented_at());
  }
  return req;
}

// The action of a handled type; its error, empty on success.
Error RunAction(agentctrl::Commander& commander, const gw::Command& cmd) {
  switch (cmd.type()) {
    case gw::COMMAND_TYPE_INSTALL:
      return commander.InstallServer(InstallRequestFrom(cmd));
    case gw::COMMAND_TYPE_START:
      return commander.StartServer();
    case gw::COMMAND_TYPE_STOP:
      return commander.StopServer();
    case gw::COMMAND_TYPE_RESTART:
      return commander.RestartServer();
    case gw::COMMAND_TYPE_CONSOLE:
      // Sends the same trimmed text that the emptiness check looked at. The view points into
      // `cmd`, which outlives this call.
      return commander.SendConsole(TrimSpace(cmd.console_line()), cmd.console_confirmed());
    case gw::COMMAND_TYPE_BACKUP:
      return commander.BackupServer();
    default:
      return Error("unreachable: unhandled command type");
  }
}

CommandOutcome Refuse(std::string error_class, std::string detail) {
  return CommandOutcome{false, std::move(error_class), std::move(detail)};
}

}  // namespace

bool SeenCommands::AlreadySeen(std::string_view id) {
  // Commands without an id would otherwise all count as repeats of the first one. They pass
  // through here and are refused later, with an answer.
  if (id.empty()) return false;
  // One lock covers both the lookup and the insert, so of two tasks holding the same id exactly
  // one gets false.
  std::lock_guard lock(mu_);
  std::string key(id);
  if (ids_.contains(key)) return true;
  // Runs only for a new id, so a repeat of a held id never empties the set. With a capacity of 2
  // and ids a and b held, c leaves just c, and a later a counts as new again.
  if (ids_.size() >= capacity_) ids_ = {};
  ids_.insert(std::move(key));
  return false;
}

size_t SeenCommands::Size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

SeenCommands& ProcessSeenCommands() {
  // Allocated once and never destroyed, so the reference stays valid for tasks still running while
  // other static objects are torn down.
  static SeenCommands* const kSeen = new SeenCommands();
  return *kSeen;
}

bool CommandAlreadySeen(std::string_view id) { return ProcessSeenCommands().AlreadySeen(id); }

std::string CommandTypeName(int type) {
  const std::string& name = gw::CommandType_Name(static_cast<gw::CommandType>(type));
  return name.empty() ? std::to_string(type) : name;
}

std::string_view TrimSpace(std::string_view s) {
  // `begin` at s.size() means no visible character found yet; no index in the loop can equal it.
  // For " say hi " begin becomes 1 and end finishes at 7, giving "say hi". Blank input leaves end
  // at 0 and yields an empty view. The result points into the caller's text.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    // Decodes whole runes, since the bytes of a multi-byte space are not spaces one by one. An `n`
    // of 0 would keep the loop from advancing.
    auto [r, n] = DecodeRune(s.substr(i));
    if (!IsSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

CommandOutcome ExecuteGatewayCommand(agentctrl::Commander* commander, const gw::Command& cmd) {
  // Checks of the message itself come first, so a malformed command gets invalid_command even when
  // no Commander is registered. Everything up to RunAction only refuses; nothing has been started
  // by then.
  if (cmd.command_id().empty()) return Refuse("invalid_command", "command_id is required");
  if (cmd.type() == gw::COMMAND_TYPE_INSTALL && cmd.recipe_id().empty()) {
    return Refuse("invalid_command", "install requires recipe_id");
  }
  // Reading consent() is fine when the field is unset: protobuf then returns a default message,
  // whose has_consented_at() is false.
  if (cmd.type() == gw::COMMAND_TYPE_INSTALL && cmd.consent().has_consented_at() &&
      !FitsClock(cmd.consent().consented_at())) {
    return Refuse("invalid_command", "install consent time is out of range");
  }
  if (cmd.type() == gw::COMMAND_TYPE_CONSOLE && TrimSpace(cmd.console_line()).empty()) {
    return Refuse("invalid_command", "console requires console_line");
  }
  if (!Handled(cmd.type())) {
    return Refuse("unsupported_action", "agent does not handle command type " + CommandTypeName(cmd.type()));
  }
  if (commander == nullptr) {
    return Refuse("agent_unavailable", "no command surface registered (is the agent UI running?)");
  }
  // An install is exempt, as it may name a server not hosted yet. For the other types a mismatch
  // is refused only when both ids are known; an empty id on either side lets the command through.
  if (!cmd.server_id().empty() && cmd.type() != gw::COMMAND_TYPE_INSTALL) {
    const std::string hosted = commander->CurrentServerID();
    if (!hosted.empty() && hosted != cmd.server_id()) {
      return Refuse("unknown_server", "this PC is not hosting server " + cmd.server_id());
    }
  }
  const Error err = RunAction(*commander, cmd);
  if (!err) return CommandOutcome{true, "", ""};
  // These two errors get classes of their own so the receiver can tell them from a general
  // failure; the message text is passed on in each case.
  if (err.Is(agentctrl::kErrNeedsConfirmation)) return Refuse("needs_confirm", err.message());
  if (err.Is(agentctrl::kErrServerNotRunning)) return Refuse("server_offline", err.message());
  return Refuse("command_failed", err.message());
}

void OnGatewayCommand(const log::Logger& logger, GatewayOutbox& outbox, const gw::Command& cmd) {
  OnGatewayCommand(logger, outbox, cmd, agentctrl::Process(), ProcessSeenCommands());
}

void OnGatewayCommand(const log::Logger& logger, GatewayOutbox& outbox, const gw::Command& cmd,
                      const agentctrl::Registry& registry, SeenCommands& seen) {
  // Checking also records the id, so this must run once per delivery. A replay is not answered
  // again.
  if (seen.AlreadySeen(cmd.command_id())) {
    logger.Info("gateway command replay ignored", {{"command_id", cmd.command_id()}});
    return;
  }
  logger.Info("gateway command received", {{"command_id", cmd.command_id()},
                                           {"type", CommandTypeName(cmd.type())},
                                           {"server_id", cmd.server_id()}});

  gw::CommandResult result;
  result.set_command_id(cmd.command_id());
  std::optional<std::string> panic;
  try {
    // The shared pointer keeps the Commander alive for the whole action, even if the registry
    // drops its own reference meanwhile.
    const std::shared_ptr<agentctrl::Commander> commander = registry.Current();
    CommandOutcome outcome = ExecuteGatewayCommand(commander.get(), cmd);
    result.set_ok(outcome.ok);
    result.set_error_class(std::move(outcome.error_class));
    result.set_detail(std::move(outcome.detail));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown";
  }
  // Overwrites all three fields, as the exception may have come after some were set. The result is
  // still sent, so the command does not go unanswered.
  if (panic) {
    logger.Error("gateway command handler panicked", {{"panic", *panic}, {"command_id", cmd.command_id()}});
    result.set_ok(false);
    result.set_error_class("internal");
    result.set_detail("command handler panicked");
  }

  if (result.ok()) {
    logger.Info("gateway command done", {{"command_id", cmd.command_id()}});
  } else {
    logger.Warn("gateway command failed", {{"command_id", cmd.command_id()},
                                           {"error_class", result.error_class()},
                                           {"detail", result.detail()}});
  }
  outbox.SendResult(result);
}

std::optional<gw::ServerStatus> StatusForWord(std::string_view word) {
  const std::optional<supervisor::State> state = supervisor::ParseState(word);
  if (!state) return std::nullopt;
  // There is no default case, so compilers that warn about unhandled enum values can point out a
  // state added without a mapping.
  switch (*state) {
    case supervisor::State::kInstalling:
      return gw::SERVER_STATUS_INSTALLING;
    case supervisor::State::kStarting:
      return gw::SERVER_STATUS_STARTING;
    case supervisor::State::kOnline:
      return gw::SERVER_STATUS_ONLINE;
    case supervisor::State::kStopping:
      return gw::SERVER_STATUS_STOPPING;
    case supervisor::State::kStopped:
      return gw::SERVER_STATUS_STOPPED;
    case supervisor::State::kCrashed:
      return gw::SERVER_STATUS_CRASHED;
    case supervisor::State::kCrashLooping:
      return gw::SERVER_STATUS_CRASHLOOPING;
  }
  return std::nullopt;
}

int32_t NarrowPlayerCount(int64_t count) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Clamps rather than wraps: 3,000,000,000 becomes 2,147,483,647, where a bare cast would
  // typically turn negative.
  return static_cast<int32_t>(count < kMin ? kMin : count > kMax ? kMax : count);
}

gw::ServerStateReport StateReportToProto(gw::ServerStatus status, std::string_view server_id,
                                         std::string_view detail, std::optional<int64_t> player_count,
                                         std::string_view player_count_source, bool first_player_connected,
                                         Clock::time_point at) {
  gw::ServerStateReport report;
  report.set_server_id(std::string(server_id));
  report.set_status(status);
  SetTimestamp(report.mutable_at(), at);
  report.set_detail(std::string(detail));
  // A known count of 0 is sent as 0, distinct from the -1 for no count.
  report.set_player_count(player_count ? NarrowPlayerCount(*player_count) : -1);
  report.set_player_count_source(std::string(player_count_source));
  report.set_first_player_connected(first_player_connected);
  return report;
}

gw::LogBatch LogBatchToProto(const agentctrl::LogBatch& batch) {
  gw::LogBatch out;
  out.set_server_id(batch.server_id);
  out.set_first_seq(batch.first_seq);
  // Sizes the repeated field once, so it need not regrow as lines are added.
  out.mutable_lines()->Reserve(static_cast<int>(batch.lines.size()));
  for (const auto& line : batch.lines) {
    gw::LogLine* l = out.add_lines();
    SetTimestamp(l->mutable_at(), line.at);
    l->set_line(line.text);
    // A plain line has no level: the field's default, which costs no
    // string of its own (most of a flood is plain lines).
    if (!line.level.empty()) l->set_level(line.level);
  }
  return out;
}

agentctrl::StateReporter MakeStateReporter(log::Logger logger, std::weak_ptr<GatewayOutbox> outbox,
                                           WallClock now) {
  return [logger = std::move(logger), outbox = std::move(outbox), now = std::move(now)](
             std::string_view server_id, std::string_view state, std::string_view detail,
             std::optional<int64_t> player_count, std::string_view source, bool first_player_connected) {
    const std::optional<gw::ServerStatus> status = StatusForWord(state);
    if (!status) {
      logger.Warn("state report with unknown status dropped", {{"status", state}, {"server_id", server_id}});
      return;
    }
    // lock() holds the outbox for the length of the call, so it cannot be destroyed halfway
    // through. The report is stamped with the time of this call.
    if (auto out = outbox.lock()) {
      out->ReportServerState(StateReportToProto(*status, server_id, detail, player_count, source,
                                                first_player_connected, now()));
    }
  };
}

agentctrl::LogSender MakeLogSender(std::weak_ptr<GatewayOutbox> outbox) {
  return [outbox = std::move(outbox)](const agentctrl::LogBatch& batch) {
    // The batch is converted only if the outbox still exists, and the temporary message is handed
    // over without a copy.
    if (auto out = outbox.lock()) out->SendLogBatch(LogBatchToProto(batch));
  };
}

// The registry and the seen set are held by reference and must outlive the runner. The outbox is
// shared, so it lives at least as long as the tasks that answer through it.
CommandRunner::CommandRunner(log::Logger logger, std::shared_ptr<GatewayOutbox> outbox,
                             const agentctrl::Registry& registry, SeenCommands& seen, size_t max_running)
    : logger_(std::move(logger)),
      outbox_(std::move(outbox)),
      registry_(registry),
      seen_(seen),
      tasks_(max_running) {}

CommandRunner::~CommandRunner() { Shutdown(); }

void CommandRunner::OnCommand(const gw::Command& cmd) {
  // The command is copied because the task may run after the caller's message is gone. The bare
  // `this` is valid because the destructor waits for running tasks. Tasks can overlap, so commands
  // may finish in another order than they arrived.
  tasks_.Post([this, cmd] { OnGatewayCommand(logger_, *outbox_, cmd, registry_, seen_); });
}

void CommandRunner::Shutdown() {
  if (const size_t dropped = tasks_.Shutdown()) {
    logger_.Warn("gateway commands dropped at shutdown", {{"count", dropped}});
  }
}

}  // namespace hv::app
