/*
 * Builds User-Agent strings, escapes URL segments and holds the rules for which URLs a download
 * may use. StayOnHosts makes a hook that judges a redirect target by host and, on request, by
 * scheme; WithRedirectRule puts such a hook into a new client. The hook sees redirects only, so a
 * caller has to check the first URL itself.
 */
#include "install/publisher.h"

#include <utility>

#include "core/format.h"
#include "core/strings.h"
#include "net/url.h"

#ifndef HV_AGENT_VERSION
#define HV_AGENT_VERSION "0.0.0-dev"
#endif

namespace hv::install {

std::string AgentUserAgent() {
  return std::string("halvorn-agent/") + HV_AGENT_VERSION + " (+" + kServiceSite + ")";
}

std::string ModrinthUserAgent() { return std::string("halvorn-agent (+") + kServiceSite + ")"; }

std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps both table indexes within 0 to 15 for bytes above 127. "/" is
  // 0x2F and becomes "%2F"; a multi-byte character is escaped byte by byte.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                       c == ',' || c == ';' || c == '=' || c == ':' || c == '@' || c == '!' || c == '\'' ||
                       c == '(' || c == ')' || c == '*';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoreCase(host, "localhost") || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  // Four decimal numbers, the first 127.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

Error CheckSecureURL(std::string_view url, std::string_view what) {
  auto parsed = net::ParseUrl(url);
  // A URL that does not parse falls through to the same refusal as a wrong scheme.
  if (parsed.ok()) {
    if (parsed->scheme == "https") return {};
    if (parsed->scheme == "http" && IsLoopbackHost(parsed->hostname())) return {};
  }
  return Error("install: refusing " + std::string(what) + " over non-https url " + Quote(url));
}

net::Client WithRedirectRule(const net::Client& base, net::RedirectHook hook) {
  // Only the time limit and transport carry over from base, which itself stays unchanged.
  net::ClientOptions o;
  o.timeout = base.timeout();
  o.transport = base.transport();
  o.check_redirect = [hook = std::move(hook)](const net::Request& next, int requests_made) -> Error {
    if (requests_made >= 10) return Error("stopped after 10 redirects");
    return hook(next, requests_made);
  };
  return net::Client(std::move(o));
}

net::RedirectHook StayOnHosts(HostList allow, HostCheck which, bool secure_only, std::string what) {
  // The hook owns its list and text, since it lives on in a client after this call returns.
  return [allow = std::move(allow), which, secure_only, what = std::move(what)](const net::Request& next,
                                                                                int) -> Error {
    if (Error e = CheckClientHost(next.url, allow, allow, which)) return e;
    if (secure_only) return CheckSecureURL(next.url, what);
    return {};
  };
}

}  // namespace hv::install
