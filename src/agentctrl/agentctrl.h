// The registry between the desktop service and the gateway wiring.
//
// The desktop service registers itself as the Commander that executes
// dashboard commands and pushes server states and console lines through
// ReportState and SendLogs; the gateway wiring registers the functions that
// actually send them. Neither side imports the other. With nothing
// registered (the PC is not linked) reports and lines are swallowed.
//
//   hv::agentctrl::Register(service);                        // entry, at start
//   hv::agentctrl::RegisterReporter(reporter);               // gateway wiring
//   hv::agentctrl::ReportState("srv-1", "online", "", 3, "slp", false);
//
// Every function may be called from any thread. One read-write lock guards
// the three slots; it is held only to read or store a slot, never while
// calling what a slot holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hv::agentctrl {

// "agentctrl: server is not running"; answered "server_offline".
extern const Error kErrServerNotRunning;
// "agentctrl: destructive command requires confirmation"; answered "needs_confirm".
extern const Error kErrNeedsConfirmation;

// An install (or reinstall) asked for from the dashboard.
struct InstallRequest {
  std::string server_id;
  std::string recipe_id;
  std::string recipe_version;
  std::map<std::string, std::string> values;  // the user's configuration values
  bool eula_accepted = false;
  std::string consented_by;
  // The zero time (the epoch) when no consent time was given.
  std::chrono::system_clock::time_point consented_at{};

  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// One captured console line.
struct LogLine {
  std::chrono::system_clock::time_point at{};
  std::string level;
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Consecutive console lines of one server; FirstSeq numbers the first.
struct LogBatch {
  std::string server_id;
  uint64_t first_seq = 0;
  std::vector<LogLine> lines;

  friend bool operator==(const LogBatch&, const LogBatch&) = default;
};

// The command surface the desktop service implements. Commands run on tasks
// of their own, so an implementation must be safe for concurrent calls.
class Commander {
 public:
  virtual ~Commander() = default;

  // Takes a backup of the current server.
  virtual Error BackupServer() = 0;
  // Id of the server this PC hosts; empty if none.
  virtual std::string CurrentServerID() = 0;
  // Installs (or reinstalls) a server from a recipe.
  virtual Error InstallServer(const InstallRequest& req) = 0;
  virtual Error RestartServer() = 0;
  // Sends one console line; `confirmed` says the user confirmed a destructive command.
  virtual Error SendConsole(std::string_view line, bool confirmed) = 0;
  virtual Error StartServer() = 0;
  virtual Error StopServer() = 0;
};

// (server id, state word, detail, player count or none, player-count source,
// first player connected).
using StateReporter = std::function<void(std::string_view server_id, std::string_view state,
                                         std::string_view detail, std::optional<int64_t> player_count,
                                         std::string_view player_count_source, bool first_player_connected)>;
using LogSender = std::function<void(const LogBatch& batch)>;

// The three slots. The process has one (the free functions below); tests
// make their own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the Commander, replacing any earlier one.
  void Register(std::shared_ptr<Commander> commander);
  // The registered Commander, or null.
  std::shared_ptr<Commander> Current() const;
  void RegisterReporter(StateReporter reporter);
  void RegisterLogSender(LogSender sender);

  // Calls the reporter with the same arguments; nothing when none is registered.
  void ReportState(std::string_view server_id, std::string_view state, std::string_view detail,
                   std::optional<int64_t> player_count, std::string_view player_count_source,
                   bool first_player_connected) const;
  // Calls the log sender; nothing when none is registered.
  void SendLogs(const LogBatch& batch) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Commander> commander_;
  // Held through shared pointers so that a caller keeps the function it read
  // alive after the lock is released, even if it is replaced meanwhile.
  std::shared_ptr<const StateReporter> reporter_;
  std::shared_ptr<const LogSender> log_sender_;
};

// The process-wide registry.
Registry& Process();

void Register(std::shared_ptr<Commander> commander);
std::shared_ptr<Commander> Current();
void RegisterReporter(StateReporter reporter);
void RegisterLogSender(LogSender sender);
void ReportState(std::string_view server_id, std::string_view state, std::string_view detail,
                 std::optional<int64_t> player_count, std::string_view player_count_source,
                 bool first_player_connected);
void SendLogs(const LogBatch& batch);

}  // namespace hv::agentctrl
