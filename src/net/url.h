// URL parsing for the HTTP client and for the checks made on URLs before a
// request (host allowlists, scheme rules, redirect targets).
//
// Absolute URLs with an authority ("scheme://host/...") are parsed by
// libcurl's URL parser, the same parser that later makes the connection, so
// a host that passed a check is the host that gets contacted. Texts without
// an authority parse the way a generic URI reference does: "mailto:x" has a
// scheme and no host, "example.com/x" is a bare path with neither.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace hv::net {

struct Url {
  std::string scheme;  // lower case; empty for a reference without one
  std::string host;    // host name without port and without IPv6 brackets; may be empty
  std::string port;    // as written; empty when absent
  std::string path;    // may be empty
  std::string query;   // without "?"
  std::string text;    // the whole URL as parsed (normalised by the parser)

  // The host name, as Go's URL.Hostname() gives it.
  const std::string& hostname() const { return host; }
};

// Parses `text`. Fails with `parse "<text>": <reason>` on malformed input
// (control characters, a bad authority, a missing scheme before ":").
Result<Url> ParseUrl(std::string_view text);

// Resolves `ref` (the value of a Location header, absolute or relative)
// against the absolute URL `base`.
Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);

}  // namespace hv::net
