// Device linking: the device authorization exchange with the service's link
// API (a code, then polling until the user approves), in the manner of
// RFC 8628.
//
//   devicelink::Client link(base_url, devicelink::DefaultMeta(version));
//   auto code = link.RequestCode(ctx);          // show code->user_code
//   auto token = link.PollToken(ctx, *code);    // blocks until decided
//   devicelink::StoreToken(*token);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "net/http.h"
#include "tokens/tokens.h"

namespace hv::devicelink {

// Sentinels, compared by identity through wrapping.
extern const Error kErrAuthorizationPending;  // "devicelink: authorization_pending"
extern const Error kErrSlowDown;              // "devicelink: slow_down"
extern const Error kErrExpiredToken;          // "devicelink: expired_token"
extern const Error kErrAccessDenied;          // "devicelink: access_denied"
extern const Error kErrNoStoredDevice;        // "devicelink: no stored device token"

// The body of a code request (keys hostname, os_version, agent_version).
struct AgentMeta {
  std::string hostname;
  std::string os_version;
  std::string agent_version;
};

// This computer's meta: its host name, the platform word ("Windows" or
// "Linux") and `agent_version`.
AgentMeta DefaultMeta(std::string_view agent_version);

struct CodeResponse {
  std::string user_code;
  std::string device_code;
  std::string verification_uri;
  int64_t interval_s = 0;
  int64_t expires_in_s = 0;
};

// Whole-request time limit of the link client's HTTP requests.
inline constexpr std::chrono::seconds kRequestTimeout{15};
// Largest answer body read from the link service.
inline constexpr uint64_t kMaxBodyBytes = 64 * 1024;

// The waits of PollToken: the clock it reads and how it sleeps. Tests
// replace both so that minutes of polling pass at once.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Returns ctx.err() when the context ends first.
  std::function<Error(const Context& ctx, std::chrono::nanoseconds d)> sleep;
};

class Client {
 public:
  // The link client of `base_url` (no trailing slash expected): an HTTP
  // client with a 15-second limit per request that follows no redirects.
  Client(std::string base_url, AgentMeta meta);

  // Sends the requests through `transport` instead (same limits).
  void SetTransport(std::shared_ptr<net::Transport> transport);
  void SetPollClock(PollClock clock) { clock_ = std::move(clock); }

  // One exchange: POST base_url/v1/device/code with the meta.
  Result<CodeResponse> RequestCode(const Context& ctx) const;
  // Polls every interval until approved, denied, expired, an unexpected
  // answer, or `ctx` ends. The first poll comes one interval after the call.
  Result<tokens::DeviceToken> PollToken(const Context& ctx, const CodeResponse& code) const;
  // One poll: POST base_url/v1/device/token with the device code.
  Result<tokens::DeviceToken> PollOnce(const Context& ctx, std::string_view device_code) const;

  const std::string& base_url() const { return base_url_; }
  const AgentMeta& meta() const { return meta_; }

 private:
  Result<net::Response> Post(const Context& ctx, const std::string& path, std::string body) const;

  std::string base_url_;
  AgentMeta meta_;
  net::Client http_;
  PollClock clock_;
};

// The polling interval PollToken starts with: `interval_s` seconds; 5 s when
// that is zero or negative; else kept within 1 s…10 min.
std::chrono::seconds StartInterval(int64_t interval_s);
// The code's lifetime from receipt, at most one hour; a negative one (a code
// already expired) stays negative, down to minus one hour. The poller's
// deadline and the expiry shown to the user both come from it.
std::chrono::seconds CodeLifetime(int64_t expires_in_s);

}  // namespace hv::devicelink
