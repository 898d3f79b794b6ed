// The command path between the gateway client and the agent: each Command
// from the dashboard is de-duplicated, checked, executed against the
// registered Commander and answered with a CommandResult; server states and
// console lines from the registry are turned into protocol messages.
//
// The bridge reaches the gateway client only through GatewayOutbox, so all
// of it runs without a network in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agentctrl/agentctrl.h"
#include "agentgw/v1/agent.pb.h"
#include "app/task_group.h"
#include "core/log.h"

namespace hv::app {

// What the bridge sends towards the gateway. The gateway client queues each
// message for its session: results and state reports always get through
// (evicting the oldest queued message when full), log batches are dropped
// when there is no room. None of them blocks. A log batch is handed over
// (a flood sends hundreds a second; none is copied on its way).
class GatewayOutbox {
 public:
  virtual ~GatewayOutbox() = default;
  virtual void SendResult(const agentgw::v1::CommandResult& result) = 0;
  virtual void ReportServerState(const agentgw::v1::ServerStateReport& report) = 0;
  virtual void SendLogBatch(agentgw::v1::LogBatch batch) = 0;
};

// How many dashboard commands execute at the same time; later ones wait.
inline constexpr size_t kMaxConcurrentCommands = 4;

// The ids of commands already handled, forgotten all at once when full.
class SeenCommands {
 public:
  explicit SeenCommands(size_t capacity = 4096) : capacity_(capacity) {}

  // True when `id` was seen before. An empty id is never recorded and is
  // never seen. A new id is recorded, after clearing the set when it
  // already holds `capacity` ids.
  bool AlreadySeen(std::string_view id);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;
};

// The process-wide set of seen command ids (4096 at most).
SeenCommands& ProcessSeenCommands();
// AlreadySeen on the process-wide set.
bool CommandAlreadySeen(std::string_view id);

// The answer to one command.
struct CommandOutcome {
  bool ok = false;
  std::string error_class;
  std::string detail;

  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// The printed name of a command type: its enum name, or its decimal digits
// for a number outside the enum.
std::string CommandTypeName(int type);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Checks `cmd` and runs it against `commander` (null: none registered).
CommandOutcome ExecuteGatewayCommand(agentctrl::Commander* commander, const agentgw::v1::Command& cmd);

// Handles one command from start to answer: drops a replay, executes it
// against the registry's Commander (catching any exception a handler
// throws) and sends the result through `outbox`.
void OnGatewayCommand(const log::Logger& logger, GatewayOutbox& outbox, const agentgw::v1::Command& cmd);
// The same with the registry and seen set given.
void OnGatewayCommand(const log::Logger& logger, GatewayOutbox& outbox, const agentgw::v1::Command& cmd,
                      const agentctrl::Registry& registry, SeenCommands& seen);

// The gateway status of a server state word; none for a word outside the table.
std::optional<agentgw::v1::ServerStatus> StatusForWord(std::string_view word);

// A player count narrowed to 32 bits, clamped to the int32 range.
int32_t NarrowPlayerCount(int64_t count);

// A state report; player_count -1 when no count is given.
agentgw::v1::ServerStateReport StateReportToProto(agentgw::v1::ServerStatus status,
                                                  std::string_view server_id, std::string_view detail,
                                                  std::optional<int64_t> player_count,
                                                  std::string_view player_count_source,
                                                  bool first_player_connected,
                                                  std::chrono::system_clock::time_point at);

// A console log batch as the protocol message.
agentgw::v1::LogBatch LogBatchToProto(const agentctrl::LogBatch& batch);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The registry's state reporter: maps the word (an unknown word is logged
// and dropped) and queues the report. It holds the outbox weakly, so
// reports made after the session ended are dropped.
agentctrl::StateReporter MakeStateReporter(log::Logger logger, std::weak_ptr<GatewayOutbox> outbox,
                                           WallClock now = std::chrono::system_clock::now);
// The registry's log sender: queues the batch (dropped when full).
agentctrl::LogSender MakeLogSender(std::weak_ptr<GatewayOutbox> outbox);

// Runs each command on a task of its own, at most kMaxConcurrentCommands at
// a time, and answers it through the outbox.
class CommandRunner {
 public:
  CommandRunner(log::Logger logger, std::shared_ptr<GatewayOutbox> outbox,
                const agentctrl::Registry& registry = agentctrl::Process(),
                SeenCommands& seen = ProcessSeenCommands(), size_t max_running = kMaxConcurrentCommands);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Starts the command's task and returns at once (the OnCommand callback).
  void OnCommand(const agentgw::v1::Command& cmd);

  // Drops the commands still waiting (they were neither recorded as seen
  // nor answered, so the gateway may deliver them again) and waits for the
  // running ones. Called by the destructor.
  void Shutdown();

  size_t Waiting() const { return tasks_.Waiting(); }

 private:
  log::Logger logger_;
  std::shared_ptr<GatewayOutbox> outbox_;
  const agentctrl::Registry& registry_;
  SeenCommands& seen_;
  TaskGroup tasks_;  // last: joined before the members its tasks use
};

}  // namespace hv::app
