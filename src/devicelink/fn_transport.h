// The request-rewriting transport that sends the two link requests to the
// service's edge functions instead of its API: ".../v1/device/code" goes to
// <fnBase>/device-code (os_version renamed to os), ".../v1/device/token" to
// <fnBase>/device-token (grant_type added), both with exactly the headers
// Content-Type, apikey and Authorization: Bearer <anon key>, and JSON bodies
// with members in ascending key order. Every other request passes through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http.h"

namespace hv::devicelink {

class SupabaseFnTransport : public net::Transport {
 public:
  // `fn_base` loses its trailing slashes; `inner` defaults to the process's
  // HTTP transport.
  SupabaseFnTransport(std::string_view fn_base, std::string anon_key,
                      std::shared_ptr<net::Transport> inner = nullptr);

  Error RoundTrip(const Context& ctx, const net::Request& req, const net::BodySink& sink) override;

  const std::string& fn_base() const { return fn_base_; }

 private:
  std::string fn_base_;
  std::string anon_key_;
  std::shared_ptr<net::Transport> inner_;
};

// The body rewrites, on a JSON object of any members (written back sorted).
Result<std::string> RewriteCodeBody(std::string_view body);
Result<std::string> RewriteTokenBody(std::string_view body);

}  // namespace hv::devicelink
