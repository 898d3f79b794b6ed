/*
 * Parses a project address strictly and builds the request URL and auth header from its parts.
 * ParseDsn cuts the text into scheme, authority and path, then checks key, port, host, project id
 * and prefix in turn, returning at the first that fails. EnvelopeUrl and AuthHeader join the
 * stored parts without any escaping, so they depend on those checks.
 */
#include "sentry/dsn.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"
#include "core/strings.h"

namespace hv::sentry {

namespace {

Error Invalid(std::string_view reason) { return Error("invalid DSN: " + std::string(reason)); }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 3986 unreserved characters: what keys, project ids and path segments
// may hold, so that none of them can reshape the URL or the auth header.
bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool AllUnreserved(std::string_view s) { return std::all_of(s.begin(), s.end(), IsUnreserved); }

// Checks characters, not structure: a bracketed host may hold hex digits, colons and dots, so
// "[::1]" passes, while "[]" and a zone id with '%' do not.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
             c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '.'; });
}

// The number must fill the whole text, so an empty port, "80a" and "+80" fail, as do 0 and 65536
// by range.
bool ValidPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Invalid("missing scheme");
  std::string scheme = AsciiStrToLower(text.substr(0, sep));
  if (scheme != "https" && scheme != "http") return Invalid("unsupported scheme " + Quote(scheme));
  dsn.scheme = std::move(scheme);

  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return Invalid("query or fragment not allowed");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Keeps its leading slash, which the split into prefix and project id below relies on.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // The last '@' ends the user part, so an extra one cannot end up in the host.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Invalid("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  // A legacy secret after ":" is no longer used by the service.
  std::string_view key = userinfo.substr(0, userinfo.find(':'));
  if (key.empty()) return Invalid("missing public key");
  if (!AllUnreserved(key)) return Invalid("malformed public key");
  dsn.public_key = std::string(key);

  std::string_view hostport = authority.substr(at + 1);
  std::string_view host = hostport, port;
  size_t colon = hostport.rfind(':');
  // A colon with ']' after it belongs to an IPv6 literal: "[::1]" has no port, while "[::1]:9000"
  // splits into "[::1]" and "9000". A colon with nothing after it is an invalid port, not an
  // absent one.
  if (colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (!ValidPort(port)) return Invalid("invalid port " + Quote(port));
  }
  if (host.empty()) return Invalid("missing host");
  if (!ValidHost(host)) return Invalid("invalid host " + Quote(host));
  dsn.host = std::string(host);
  dsn.port = std::string(port);

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With the trailing slashes gone, the last segment is the project id and what precedes its slash
  // is the prefix: "/a/b/42/" gives "42" and "/a/b", and "/42" gives an empty prefix. A path of
  // slashes alone is empty by now and has no project id.
  size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  if (project.empty()) return Invalid("missing project id");
  if (!AllUnreserved(project)) return Invalid("invalid project id " + Quote(project));
  std::string_view prefix = path.substr(0, last);
  if (prefix.find("//") != std::string_view::npos) return Invalid("invalid path " + Quote(prefix));
  for (char c : prefix) {
    if (c != '/' && !IsUnreserved(c)) return Invalid("invalid path " + Quote(prefix));
  }
  dsn.project_id = std::string(project);
  dsn.path_prefix = std::string(prefix);
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += path_prefix + "/api/" + project_id + "/envelope/";
  return url;
}

// Commas separate the fields. A key accepted by ParseDsn holds no comma, space or line break, so
// it stays within its own field.
std::string Dsn::AuthHeader(std::string_view client_version) const {
  return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=hv-agent/" +
         std::string(client_version);
}

}  // namespace hv::sentry
