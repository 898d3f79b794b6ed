// The gateway client: keeps the agent connected to the service's gateway.
// It trades the stored refresh token for short-lived access tokens, opens
// the bidirectional Session stream, says hello (seq 1), sends heartbeats and
// the queued reports, hands every gateway message to the Handler, and reopens
// the session with jittered exponential backoff until the run ends or the
// gateway revokes the device.
//
//   gateway::Config cfg{.addr = ..., .device_id = ..., .refresh_token = ..., .agent_version = ...};
//   cfg.handler.on_command = [&](const agentgw::v1::Command& c) { ... };
//   auto client = gateway::Client::New(std::move(cfg));
//   std::jthread run([&] { (*client)->Run(ctx); });
//   (*client)->SendResult(result);                // from any thread, never blocks
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentgw/v1/agent.grpc.pb.h"
#include "agentgw/v1/agent.pb.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "gateway/internal/token_cache.h"
#include "gateway/outbound_queue.h"
#include "tokens/tokens.h"

namespace hv::gateway {

// Callbacks for gateway messages, run on the session's receiver thread (slow
// work belongs on a thread of the callback's own). A missing one ignores the
// message.
struct Handler {
  std::function<void(const agentgw::v1::Command&)> on_command;
  std::function<void(const agentgw::v1::TunnelGrant&)> on_tunnel_grant;
  std::function<void(const agentgw::v1::AgentUpdate&)> on_agent_update;
  std::function<void(const agentgw::v1::LimitNotice&)> on_limit_notice;
  std::function<void(const agentgw::v1::Revoked&)> on_revoked;
};

// What decides timing in Run: the clocks (the monotonic one also paces the
// heartbeats), the backoff wait and the random source of the jitter. Absent
// members use the real ones.
struct RunHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::chrono::steady_clock::time_point()> mono_now;
  // Returns ctx.err() when the context ends first.
  std::function<Error(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Uniform in [0, 1).
  std::function<double()> random;
};

struct Config {
  std::string addr;           // "host:port"; required
  std::string device_id;      // required
  std::string refresh_token;  // required
  std::string agent_version;  // required (part of the hello)
  std::string os_version;     // hello
  std::string hostname;       // hello
  std::vector<std::string> capabilities;
  Handler handler;
  std::optional<log::Logger> logger;               // default: the process logger
  std::chrono::nanoseconds heartbeat_interval{0};  // <= 0: 30 s
  std::chrono::nanoseconds backoff_base{0};        // <= 0: 1 s
  std::chrono::nanoseconds backoff_cap{0};         // <= 0: 5 min
  // When set, used as given instead of the default transport security.
  std::shared_ptr<grpc::ChannelCredentials> dial_credentials;
  bool insecure = false;  // plaintext (development only)
  RunHooks hooks;
};

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::chrono::minutes kTokenMargin{10};
inline constexpr std::chrono::seconds kExchangeTimeout{15};
inline constexpr std::chrono::seconds kStableSession{30};
// When a healthy session ends, the first attempt to open the next one waits
// a random time between 0.75 times the backoff base and this, instead of
// the base's +-25 %: a gateway that restarts ends every agent's session at
// the same moment, and their first attempts would otherwise all reach it
// within half a second.
inline constexpr std::chrono::seconds kFirstRetrySpread{30};

// The hello's os_version for this build: "windows/amd64", "linux/amd64" or
// "linux/arm64".
std::string DefaultOsVersion();

// A gRPC status carried as an error: "rpc error: code = Unauthenticated desc = ...".
class StatusError : public ErrorBase {
 public:
  explicit StatusError(const grpc::Status& status);
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
};

// d = base doubled once per attempt while below cap, at most cap, times
// (1 + (r - 0.5) / 2): between 0.75 and 1.25 times the capped value.
std::chrono::nanoseconds JitteredBackoff(std::chrono::nanoseconds base, std::chrono::nanoseconds cap,
                                         int attempt, double r);

// Turns off gRPC's backup poller, a timer that polls every channel every
// five seconds in case no thread does: a session always has its receiver
// waiting on the call, which polls the connection itself. A value the
// environment already holds is kept. Call before gRPC starts (the first
// channel, credential or completion queue) and before other threads exist.
void PrepareGrpcRuntime();

class Client {
 public:
  // Checks the configuration (in this order: Addr, DeviceID and
  // RefreshToken, AgentVersion), applies the defaults and makes the channel;
  // nothing connects until the first call.
  static Result<std::unique_ptr<Client>> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs sessions one after another until `ctx` ends (its error) or the
  // device is revoked ("gwclient: device revoked").
  Error Run(const Context& ctx);

  // Trades the refresh token for an access token and caches it.
  Result<tokens::AccessToken> ExchangeToken(const Context& ctx);

  // Queue a message for the gateway; never block. Reports and results get
  // through (evicting older messages when full); a log batch is dropped when
  // the queue is full. Texts are made valid UTF-8.
  void ReportServerState(agentgw::v1::ServerStateReport report);
  void SendResult(agentgw::v1::CommandResult result);
  void SendLogBatch(agentgw::v1::LogBatch batch);

  // Closes the connection (after Run has returned).
  void Close();

  const Config& config() const { return cfg_; }
  bool Revoked() const { return revoked_.load(); }
  std::size_t Queued() const { return reports_.size(); }
  // The cached access token (empty JWT when none).
  tokens::AccessToken CachedToken() const;

 private:
  explicit Client(Config cfg);

  Result<std::string> EnsureToken(const Context& ctx);
  Error RunSession(const Context& ctx);
  Error ExchangeUnder(const Context& ctx, const std::string* bearer);
  // The sender task of one session: queued messages and heartbeats, a due
  // heartbeat first. Returns
  // "" when the session context ended, else the prefix of the failed send.
  std::string SendLoop(
      const Context& sctx,
      grpc::ClientReaderWriter<agentgw::v1::AgentToServer, agentgw::v1::ServerToAgent>& stream, uint64_t& seq,
      const std::string& bearer);
  // Sends one heartbeat, then refreshes the cached access token when it is
  // missing or close to its end. False when the send failed.
  bool SendHeartbeat(const Context& sctx,
                     grpc::ClientReaderWriter<agentgw::v1::AgentToServer, agentgw::v1::ServerToAgent>& stream,
                     uint64_t& seq, const std::string& bearer);
  void Dispatch(const agentgw::v1::ServerToAgent& msg);
  void Enqueue(agentgw::v1::AgentToServer msg);
  void LogEviction(std::optional<MessageKind> evicted);

  Config cfg_;
  log::Logger log_;
  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<agentgw::v1::AgentGateway::Stub> stub_;
  internal::TokenCache tokens_{kTokenMargin};
  OutboundQueue reports_{kQueueCapacity};
  std::atomic<bool> revoked_{false};
  std::once_flag revoked_once_;
};

// Every string field of `msg` (and of the messages inside it) made valid
// UTF-8: invalid bytes become U+FFFD.
void MakeValidUtf8(google::protobuf::Message& msg);
// The same for a log batch, field by field: the console path sends hundreds
// a second, and a walk by reflection costs more than the check itself.
void MakeValidUtf8(agentgw::v1::LogBatch& batch);

namespace internal {
// The default transport security: TLS (1.2 at least) with `roots_pem`, the
// server name taken from the dialled address.
std::shared_ptr<grpc::ChannelCredentials> TlsCredentials(const std::string& roots_pem);
// The system's root certificates: the file SSL_CERT_FILE names; else the
// system's store where the platform has one (Windows); else OpenSSL's
// default bundle. "" if unreadable.
std::string SystemRoots();
}  // namespace internal

}  // namespace hv::gateway
