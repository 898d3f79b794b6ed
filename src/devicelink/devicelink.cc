#include "devicelink/devicelink.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "platform/paths.h"

namespace hv::devicelink {

const Error kErrAuthorizationPending("devicelink: authorization_pending");
const Error kErrSlowDown("devicelink: slow_down");
const Error kErrExpiredToken("devicelink: expired_token");
const Error kErrAccessDenied("devicelink: access_denied");
const Error kErrNoStoredDevice("devicelink: no stored device token");

namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr std::string_view kOsWord = "Windows";
#else
constexpr std::string_view kOsWord = "Linux";
#endif

constexpr std::chrono::seconds kDefaultInterval = 5s;
constexpr std::chrono::seconds kMinInterval = 1s;
constexpr std::chrono::seconds kMaxInterval = 10min;
// Added to the interval for each slow_down answer.
constexpr std::chrono::seconds kSlowDownStep = 5s;
constexpr std::chrono::seconds kMaxLifetime = 1h;

PollClock RealClock() {
  return PollClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); },
  };
}

// Reads `key` of `j` as T when present and not null; a value of another
// type is an error, as a strict decoder would report it.
template <class T>
void ReadMember(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

Result<nlohmann::json> ParseObject(const net::Response& resp) {
  // Post asks for up to one byte more than this limit, so an oversized body shows by its size here
  // instead of passing as one that was cut to fit.
  if (resp.body.size() > kMaxBodyBytes) {
    return Error("answer body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  // With exceptions switched off, a syntax error yields a discarded value, which is tested next.
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON in answer body");
  if (!j.is_object()) return Error("answer body is not a JSON object");
  return j;
}

// Unknown keys are ignored, and a missing or null one keeps the default of CodeResponse, so an
// absent interval stays 0 and later becomes the default wait. A wrong type, such as
// "interval":"5", makes the JSON library throw, which is turned into an Error here.
Result<CodeResponse> DecodeCode(const net::Response& resp) {
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseObject(resp));
  CodeResponse c;
  try {
    ReadMember(j, "user_code", c.user_code);
    ReadMember(j, "device_code", c.device_code);
    ReadMember(j, "verification_uri", c.verification_uri);
    ReadMember(j, "interval", c.interval_s);
    ReadMember(j, "expires_in", c.expires_in_s);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return c;
}

Result<tokens::DeviceToken> DecodeToken(const net::Response& resp) {
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseObject(resp));
  tokens::DeviceToken t;
  try {
    ReadMember(j, "device_id", t.device_id);
    ReadMember(j, "refresh_token", t.refresh_token);
    // Assigned only when the service sent it, so a missing list stays distinct from an empty one.
    if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
      t.scopes = it->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  // The time of receipt by the local clock; it is not read from the answer.
  t.obtained_at = std::chrono::system_clock::now();
  return t;
}

// The `error` word of a non-200 answer; "" when the body does not say.
std::string ErrorWord(const net::Response& resp) {
  if (resp.body.size() > kMaxBodyBytes) return "";
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  // Also covers a body that failed to parse, since a discarded value is not an object.
  if (!j.is_object()) return "";
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

AgentMeta DefaultMeta(std::string_view agent_version) {
  return AgentMeta{platform::HostName(), std::string(kOsWord), std::string(agent_version)};
}

// The upper bound is tested on the plain integer, before PollToken turns the seconds into
// nanoseconds, where a huge number would overflow. 86400 gives 600 s; 0 and -3 give 5 s.
std::chrono::seconds StartInterval(int64_t interval_s) {
  if (interval_s <= 0) return kDefaultInterval;
  if (interval_s > kMaxInterval.count()) return kMaxInterval;
  return std::max(std::chrono::seconds(interval_s), kMinInterval);
}

std::chrono::seconds CodeLifetime(int64_t expires_in_s) {
  return std::chrono::seconds(std::clamp<int64_t>(expires_in_s, -kMaxLifetime.count(), kMaxLifetime.count()));
}

Client::Client(std::string base_url, AgentMeta meta)
    : base_url_(std::move(base_url)), meta_(std::move(meta)), clock_(RealClock()) {
  // Builds http_ with the time limit and the redirect rule; a null transport selects the default
  // one.
  SetTransport(nullptr);
}

void Client::SetTransport(std::shared_ptr<net::Transport> transport) {
  net::ClientOptions options;
  options.timeout = kRequestTimeout;
  // An error from this hook ends the request, so the device code is not sent on to another
  // location.
  options.check_redirect = [](const net::Request&, int) { return Error("redirects are not followed"); };
  options.transport = transport ? std::move(transport) : net::DefaultTransport();
  http_ = net::Client(std::move(options));
}

Result<net::Response> Client::Post(const Context& ctx, const std::string& path, std::string body) const {
  net::Request req;
  req.method = "POST";
  // Plain concatenation: a base URL ending in a slash would give a double slash.
  req.url = base_url_ + path;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return http_.Fetch(ctx, std::move(req), kMaxBodyBytes + 1);
}

Result<CodeResponse> Client::RequestCode(const Context& ctx) const {
  std::string body;
  try {
    // Keeps the keys in the order they are inserted; the plain json type would sort them.
    nlohmann::ordered_json j;
    j["hostname"] = meta_.hostname;
    j["os_version"] = meta_.os_version;
    j["agent_version"] = meta_.agent_version;
    // Strict handling throws when a string is not valid UTF-8, for example a host name, and the
    // request is then not sent.
    body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Wrap(Error(e.what()), "devicelink: marshal meta: ");
  }
  auto resp = Post(ctx, "/v1/device/code", std::move(body));
  if (!resp.ok()) return Wrap(resp.error(), "devicelink: request code: ");
  if (resp->status != 200) {
    return Error("devicelink: request code: unexpected status " + std::to_string(resp->status));
  }
  auto code = DecodeCode(*resp);
  if (!code.ok()) return Wrap(code.error(), "devicelink: decode code response: ");
  return code;
}

Result<tokens::DeviceToken> Client::PollOnce(const Context& ctx, std::string_view device_code) const {
  nlohmann::json j;
  j["device_code"] = std::string(device_code);
  // Replaces invalid UTF-8 instead of throwing, so no try block is needed here.
  auto resp = Post(ctx, "/v1/device/token", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!resp.ok()) return Wrap(resp.error(), "devicelink: poll token: ");
  if (resp->status == 200) {
    auto token = DecodeToken(*resp);
    if (!token.ok()) return Wrap(token.error(), "devicelink: decode token response: ");
    return token;
  }
  // Outside 200 the word decides and the status does not: authorization_pending means "keep
  // waiting" whether it comes with 400, 428 or 500.
  const std::string word = ErrorWord(*resp);
  if (word == "authorization_pending") return kErrAuthorizationPending;
  if (word == "slow_down") return kErrSlowDown;
  if (word == "expired_token") return kErrExpiredToken;
  if (word == "access_denied") return kErrAccessDenied;
  return Error("devicelink: poll token: unexpected status " + std::to_string(resp->status) +
               " (error=" + Quote(word) + ")");
}

// The deadline is checked before each wait, not after it, so the last poll may come up to one
// interval late. With an interval of 5 and a lifetime of 12 the polls fall at 5, 10 and 15 s, and
// the check at 15 s ends the loop.
Result<tokens::DeviceToken> Client::PollToken(const Context& ctx, const CodeResponse& code) const {
  std::chrono::nanoseconds interval = StartInterval(code.interval_s);
  const auto deadline = clock_.now() + CodeLifetime(code.expires_in_s);
  while (!(clock_.now() > deadline)) {
    // Returns the context's own error, so callers can tell a cancellation from an expired code.
    if (Error e = clock_.sleep(ctx, interval)) return e;
    auto token = PollOnce(ctx, code.device_code);
    if (token.ok()) return token;
    const Error err = token.error();
    if (err.Is(kErrAuthorizationPending)) continue;
    if (err.Is(kErrSlowDown)) {
      // The longer wait holds for the rest of the loop: 5 s becomes 10 s, then 15 s, up to ten
      // minutes.
      interval = std::min<std::chrono::nanoseconds>(interval + kSlowDownStep, kMaxInterval);
      continue;
    }
    // Everything else is final, including a failed request; there is no retry.
    return err;
  }
  return kErrExpiredToken;
}

}  // namespace hv::devicelink
