/*
 * Holds one Commander, one state reporter and one log sender behind a shared mutex and forwards
 * reports and log batches to the stored function. Writers swap a shared pointer under the
 * exclusive lock; the forwarding methods copy that pointer under a shared lock and call through
 * the copy. A report already under way can therefore still reach a function that has just been
 * replaced. The free functions at the end act on a single registry for the whole process.
 */
#include "agentctrl/agentctrl.h"

#include <mutex>
#include <utility>

namespace hv::agentctrl {

const Error kErrServerNotRunning("agentctrl: server is not running");
const Error kErrNeedsConfirmation("agentctrl: destructive command requires confirmation");

void Registry::Register(std::shared_ptr<Commander> commander) {
  std::unique_lock lock(mu_);
  commander_ = std::move(commander);
}

std::shared_ptr<Commander> Registry::Current() const {
  std::shared_lock lock(mu_);
  return commander_;
}

void Registry::RegisterReporter(StateReporter reporter) {
  // An empty function is stored as a null pointer, so registering nullptr clears the slot and
  // ReportState needs to test only the pointer.
  auto stored = reporter ? std::make_shared<const StateReporter>(std::move(reporter)) : nullptr;
  std::unique_lock lock(mu_);
  reporter_ = std::move(stored);
}

void Registry::RegisterLogSender(LogSender sender) {
  auto stored = sender ? std::make_shared<const LogSender>(std::move(sender)) : nullptr;
  std::unique_lock lock(mu_);
  log_sender_ = std::move(stored);
}

void Registry::ReportState(std::string_view server_id, std::string_view state, std::string_view detail,
                           std::optional<int64_t> player_count, std::string_view player_count_source,
                           bool first_player_connected) const {
  std::shared_ptr<const StateReporter> reporter;
  {
    // The lock must end with this block: a reporter that registers something would otherwise wait
    // for exclusive access to a mutex its own thread holds shared.
    std::shared_lock lock(mu_);
    reporter = reporter_;
  }
  if (reporter)
    (*reporter)(server_id, state, detail, player_count, player_count_source, first_player_connected);
}

void Registry::SendLogs(const LogBatch& batch) const {
  std::shared_ptr<const LogSender> sender;
  {
    std::shared_lock lock(mu_);
    sender = log_sender_;
  }
  if (sender) (*sender)(batch);
}

Registry& Process() {
  // Never destroyed: reports may arrive from threads that outlive main.
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

void Register(std::shared_ptr<Commander> commander) { Process().Register(std::move(commander)); }
std::shared_ptr<Commander> Current() { return Process().Current(); }
void RegisterReporter(StateReporter reporter) { Process().RegisterReporter(std::move(reporter)); }
void RegisterLogSender(LogSender sender) { Process().RegisterLogSender(std::move(sender)); }

void ReportState(std::string_view server_id, std::string_view state, std::string_view detail,
                 std::optional<int64_t> player_count, std::string_view player_count_source,
                 bool first_player_connected) {
  Process().ReportState(server_id, state, detail, player_count, player_count_source, first_player_connected);
}

void SendLogs(const LogBatch& batch) { Process().SendLogs(batch); }

}  // namespace hv::agentctrl
