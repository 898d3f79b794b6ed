// The gateway session of the agent modes: loads the device credential,
// builds the relay manager and the gateway client with the command bridge's
// callbacks, and runs the session loop until the run ends or the gateway
// revokes the device.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "app/command_bridge.h"
#include "app/config.h"
#include "app/task_group.h"
#include "core/context.h"
#include "core/log.h"

namespace hv::gateway {
class Client;
}
namespace hv::relay {
class Manager;
}

namespace hv::app {

// How many tunnel grants are applied at the same time; later ones wait.
inline constexpr size_t kMaxConcurrentGrants = 2;

// One running gateway session and everything it started. Destroying it ends
// the session loop (if the run has not ended it already), waits for the
// command and grant tasks, stops the relay client and closes the client.
class GatewaySession {
 public:
  ~GatewaySession();
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // Whether the relay client runs: the last grant was applied (the manager
  // keeps its client running from then on). Never waits (the manager's lock
  // is held across a download).
  bool RelayRunning() const;

 private:
  friend std::unique_ptr<GatewaySession> StartGatewaySession(const Context&, const log::Logger&,
                                                             std::string_view, const Config&);
  GatewaySession(const Context& ctx, log::Logger logger);

  void OnTunnelGrant(const agentgw::v1::TunnelGrant& grant);
  void OnRevoked(const agentgw::v1::Revoked& revoked);
  void RunLoop();

  log::Logger logger_;
  Context run_ctx_;  // the run token, also ended by the destructor
  CancelFunc end_run_;
  std::unique_ptr<relay::Manager> relay_;
  std::atomic<bool> relay_up_{false};
  std::shared_ptr<gateway::Client> client_;
  std::shared_ptr<GatewayOutbox> outbox_;
  std::unique_ptr<CommandRunner> commands_;
  std::unique_ptr<TaskGroup> grants_;
  std::jthread relay_closer_;
  std::jthread loop_;
};

// Starts the gateway session when this PC holds a device credential and the
// client could be created; null (logged) otherwise.
std::unique_ptr<GatewaySession> StartGatewaySession(const Context& ctx, const log::Logger& logger,
                                                    std::string_view version, const Config& cfg);

}  // namespace hv::app
