/*
 * Reroutes the two device-link requests and leaves the others to the inner transport. RoundTrip
 * picks a target and a body rewriter from the end of the URL path, then sends a newly built
 * request through that same inner transport. A body that does not parse as a JSON object ends the
 * call with an error before anything is sent.
 */
#include "devicelink/fn_transport.h"

#include <nlohmann/json.hpp>

#include "core/json_errors.h"
#include "net/url.h"

namespace hv::devicelink {

namespace {

constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// nlohmann::json keeps object members in ascending key order.
Result<nlohmann::json> ParseJsonObject(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return CannotUnmarshal(JsonKind(j), "an object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::string Dump(const nlohmann::json& j) {
  // error_handler_t::replace writes U+FFFD for invalid UTF-8, where the default handler would
  // throw out of the rewrite.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> RewriteCodeBody(std::string_view body) {
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseJsonObject(body));
  if (auto it = j.find("os_version"); it != j.end()) {
    // The value is moved out before erase destroys it; an "os" member already present is
    // overwritten.
    nlohmann::json value = std::move(*it);
    j.erase(it);
    j["os"] = std::move(value);
  }
  return Dump(j);
}

Result<std::string> RewriteTokenBody(std::string_view body) {
  HV_ASSIGN_OR_RETURN(nlohmann::json j, ParseJsonObject(body));
  j["grant_type"] = std::string(kDeviceCodeGrant);
  return Dump(j);
}

SupabaseFnTransport::SupabaseFnTransport(std::string_view fn_base, std::string anon_key,
                                         std::shared_ptr<net::Transport> inner)
    : anon_key_(std::move(anon_key)), inner_(inner ? std::move(inner) : net::DefaultTransport()) {
  while (!fn_base.empty() && fn_base.back() == '/') fn_base.remove_suffix(1);
  fn_base_ = std::string(fn_base);
}

Error SupabaseFnTransport::RoundTrip(const Context& ctx, const net::Request& req, const net::BodySink& sink) {
  auto parsed = net::ParseUrl(req.url);
  // A URL that fails to parse goes to the inner transport as it came.
  if (!parsed.ok()) return inner_->RoundTrip(ctx, req, sink);
  const std::string& path = parsed->path;
  Result<std::string> (*rewrite)(std::string_view) = nullptr;
  std::string target;
  if (EndsWith(path, "/v1/device/code")) {
    target = fn_base_ + "/device-code";
    rewrite = &RewriteCodeBody;
  } else if (EndsWith(path, "/v1/device/token")) {
    target = fn_base_ + "/device-token";
    rewrite = &RewriteTokenBody;
  } else {
    return inner_->RoundTrip(ctx, req, sink);
  }
  auto body = rewrite(req.body);
  if (!body.ok()) return body.error();
  // Starting from an empty request keeps the caller's headers, its Authorization included, and the
  // URL's query from reaching the function.
  net::Request out;
  out.method = "POST";
  out.url = std::move(target);
  out.headers.Set("Content-Type", "application/json");
  out.headers.Set("apikey", anon_key_);
  out.headers.Set("Authorization", "Bearer " + anon_key_);
  out.body = std::move(body).value();
  return inner_->RoundTrip(ctx, out, sink);
}

}  // namespace hv::devicelink
