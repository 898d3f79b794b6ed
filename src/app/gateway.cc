/*
 * Ties a stored device credential to a live gateway connection. StartGatewaySession loads the
 * token, builds the relay manager, client, outbox, command runner and grant group, and starts the
 * loop thread last. On that thread the client's callbacks pass commands to the runner and tunnel
 * grants to the task group, and wipe the token on revocation; results, state reports and log
 * batches go back through the outbox to the same client. Everything hangs on run_ctx_: its end
 * stops the loop and makes a second thread close the relay.
 */
#include "app/gateway.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "agentctrl/agentctrl.h"
#include "devicelink/devicelink.h"
#include "devicelink/token_file.h"
#include "gateway/gwclient.h"
#include "platform/paths.h"
#include "relay/manager.h"
#include "relay/relay.h"

namespace hv::app {

namespace gw = agentgw::v1;

namespace {

// The gateway client as the bridge's outbox. Shared with the registry's
// reporter and log sender (weakly), so a late report never reaches a client
// that is gone.
class ClientOutbox : public GatewayOutbox {
 public:
  explicit ClientOutbox(std::shared_ptr<gateway::Client> client) : client_(std::move(client)) {}
  void SendResult(const gw::CommandResult& result) override { client_->SendResult(result); }
  void ReportServerState(const gw::ServerStateReport& report) override { client_->ReportServerState(report); }
  void SendLogBatch(gw::LogBatch batch) override { client_->SendLogBatch(std::move(batch)); }

 private:
  // Shared ownership keeps the client alive for whoever still holds this outbox, even after the
  // session has dropped its own pointer.
  std::shared_ptr<gateway::Client> client_;
};

// Only the exact text "1" turns TLS off; unset, empty, "0" or "true" leave it on.
bool InsecureDial() {
  const char* v = std::getenv("HALVORN_GATEWAY_INSECURE");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

GatewaySession::GatewaySession(const Context& ctx, log::Logger logger) : logger_(std::move(logger)) {
  std::tie(run_ctx_, end_run_) = ctx.WithCancel();
}

// The order matters: the run ends first, which wakes both threads, and the loop is joined before
// the runner and the task group its callbacks use are shut down. The null and joinable checks
// cover a session given up half-built, when client creation failed and the loop, runner and grant
// group do not exist yet.
GatewaySession::~GatewaySession() {
  end_run_();
  if (loop_.joinable()) loop_.join();
  // The loop has ended, so no callback starts new tasks from here on.
  if (commands_) commands_->Shutdown();
  // Grant tasks use relay_ and this session, so they must be finished before the relay is closed
  // for the last time. The closer thread has by then made its own Close call, so the one below is
  // a second call on the same manager.
  if (grants_) grants_->Shutdown();
  if (relay_closer_.joinable()) relay_closer_.join();
  if (relay_) relay_->Close();
}

void GatewaySession::OnTunnelGrant(const gw::TunnelGrant& msg) {
  Result<relay::Grant> grant = relay::GrantFromProto(&msg, relay::DefaultLocalPorts());
  if (!grant.ok()) {
    logger_.Error("tunnel grant unusable", {{"err", grant.error()}, {"tunnel_id", msg.tunnel_id()}});
    return;
  }
  // Applying a grant can take as long as a download, so it runs as a task and the client's
  // callback returns at once. The task takes copies of the id and host because msg belongs to the
  // caller.
  grants_->Post([this, grant = std::move(grant).value(), tunnel_id = msg.tunnel_id(),
                 public_host = msg.public_host()] {
    if (Error e = relay_->Apply(run_ctx_, grant)) {
      relay_up_.store(false);
      logger_.Error("frpc sidecar start failed", {{"err", e}, {"tunnel_id", tunnel_id}});
      return;
    }
    relay_up_.store(true);
    logger_.Info("tunnel up: share this address", {{"public_host", public_host}, {"tunnel_id", tunnel_id}});
  });
}

void GatewaySession::OnRevoked(const gw::Revoked& revoked) {
  logger_.Warn(
      "this PC was unlinked; wiping the device token. Your servers are still running, but friends can't "
      "connect "
      "until you re-link.",
      {{"reason", revoked.reason()}});
  // With the token gone, the next start finds no stored device and runs unlinked. A failed wipe is
  // only logged.
  if (Error e = devicelink::WipeToken()) logger_.Error("token wipe failed", {{"err", e}});
}

void GatewaySession::RunLoop() {
  const Error err = client_->Run(run_ctx_);
  // A loop that ends while the run is still live ended by itself and is worth a warning; one ended
  // by an interrupt or the destructor stays quiet.
  if (!run_ctx_.done()) logger_.Warn("gateway session loop ended", {{"err", err}});
  client_->Close();
}

bool GatewaySession::RelayRunning() const { return relay_up_.load(); }

std::unique_ptr<GatewaySession> StartGatewaySession(const Context& ctx, const log::Logger& logger,
                                                    std::string_view version, const Config& cfg) {
  Result<tokens::DeviceToken> token = devicelink::LoadToken();
  if (!token.ok()) {
    // No stored device is the normal state of an unlinked PC, so it is logged as information; any
    // other load failure is an error. Both give null, and the caller goes on without a session.
    if (token.error().Is(devicelink::kErrNoStoredDevice)) {
      logger.Info(
          "device link required: no stored device token; link this PC from the agent UI (Settings > Link "
          "this "
          "PC). Servers run locally either way; the dashboard stays dark until linked.");
    } else {
      logger.Error("device token load failed; running unlinked", {{"err", token.error()}});
    }
    return nullptr;
  }

  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<GatewaySession> s(new GatewaySession(ctx, logger));
  relay::ManagerOptions relay_options;
  relay_options.tools_dir = platform::AgentDataDir() / "tools";
  relay_options.config_dir = platform::AgentDataDir() / "relay";
  relay_options.logger = logger;
  s->relay_ = std::make_unique<relay::Manager>(std::move(relay_options));
  // Closes the relay as soon as the run ends, without waiting for the session's destructor. The
  // predicate is always false, so only the end of the run or a stop request ends the wait, and a
  // stop request alone does not close the relay.
  s->relay_closer_ = std::jthread([s = s.get()](std::stop_token stop) {
    auto [wait_ctx, cancel] = s->run_ctx_.WithStopToken(stop);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    wait_ctx.Wait(cv, lock, [] { return false; });
    cancel();
    if (s->run_ctx_.done()) s->relay_->Close();
  });

  const bool insecure = InsecureDial();
  if (insecure) {
    logger.Warn(
        "HALVORN_GATEWAY_INSECURE=1: dialing the gateway WITHOUT TLS. Development only. If you are not "
        "running a "
        "local gateway, unset it now.");
  }

  gateway::Config gc;
  gc.addr = cfg.gateway_addr;
  gc.device_id = token->device_id;
  gc.refresh_token = token->refresh_token;
  gc.agent_version = std::string(version);
  gc.os_version = gateway::DefaultOsVersion();
  gc.hostname = platform::HostName();
  gc.insecure = insecure;
  gc.logger = logger;
  // The handlers hold a plain pointer to the session that owns their client. It stays valid
  // because the destructor joins the loop before any member goes.
  GatewaySession* raw = s.get();
  gc.handler.on_command = [raw](const gw::Command& cmd) { raw->commands_->OnCommand(cmd); };
  gc.handler.on_tunnel_grant = [raw](const gw::TunnelGrant& grant) { raw->OnTunnelGrant(grant); };
  gc.handler.on_revoked = [raw](const gw::Revoked& revoked) { raw->OnRevoked(revoked); };

  Result<std::unique_ptr<gateway::Client>> client = gateway::Client::New(std::move(gc));
  // Returning here destroys the half-built session, whose destructor ends the run and joins the
  // closer thread already waiting.
  if (!client.ok()) {
    logger.Error("gateway client init failed; running unlinked", {{"err", client.error()}});
    return nullptr;
  }
  s->client_ = std::shared_ptr<gateway::Client>(std::move(client).value());
  s->outbox_ = std::make_shared<ClientOutbox>(s->client_);
  s->commands_ = std::make_unique<CommandRunner>(logger, s->outbox_);
  s->grants_ = std::make_unique<TaskGroup>(kMaxConcurrentGrants);

  agentctrl::RegisterReporter(MakeStateReporter(logger, s->outbox_));
  agentctrl::RegisterLogSender(MakeLogSender(s->outbox_));

  // Must stay last: from here on callbacks may arrive on the new thread, and they use commands_
  // and grants_ without a null check.
  s->loop_ = std::jthread([raw] { raw->RunLoop(); });

  logger.Info("gateway session starting", {{"addr", cfg.gateway_addr}, {"device_id", token->device_id}});
  return s;
}

}  // namespace hv::app
