// The address of a crash-report project:
//   https://<public key>@<host>[:<port>][/<path prefix>]/<project id>
// (http too, for a receiver on a private network).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace hv::sentry {

struct Dsn {
  std::string scheme;       // "https" or "http"
  std::string public_key;   // the sentry_key of the auth header
  std::string host;         // as written in the DSN (IPv6 literals keep their brackets)
  std::string port;         // empty when absent
  std::string path_prefix;  // "" or "/prefix" (no trailing slash)
  std::string project_id;

  // <scheme>://<host>[:<port>]<prefix>/api/<project>/envelope/
  std::string EnvelopeUrl() const;
  // The X-Sentry-Auth header value, naming the sending client.
  std::string AuthHeader(std::string_view client_version) const;
};

// Parses a DSN. Errors read "invalid DSN: <reason>" and never repeat the
// public key.
Result<Dsn> ParseDsn(std::string_view text);

}  // namespace hv::sentry
