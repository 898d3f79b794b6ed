/*
 * Decides whether a web address may be opened in the browser: https to any nonempty host, http
 * only to this computer. The address is cut down from scheme to authority to host, and the
 * loopback test sees just that host.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "core/strings.h"
#include "shell/internal/url_policy.h"

namespace hv::shell::internal {

namespace {

// The host of an address's authority: after the user part, without the port;
// an IPv6 literal keeps its brackets.
std::string_view HostOf(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool IsLoopbackHost(std::string_view host) {
  const std::string lower = AsciiStrToLower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, lower.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

bool BrowserUrlAllowed(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return false;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = AsciiStrToLower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  const std::string_view host = HostOf(authority);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && IsLoopbackHost(host);
}

}  // namespace hv::shell::internal
