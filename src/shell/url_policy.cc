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

// The first part of a dotted-quad IPv4 address as inet_pton reads one: four
// decimal parts of at most 255, without leading zeros; -1 for anything else.
int FirstOctet(std::string_view host) {
  int first = -1;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!host.starts_with('.')) return -1;
      host.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < host.size() && n < 4 && host[n] >= '0' && host[n] <= '9')
      value = value * 10 + (host[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && host[0] == '0')) return -1;
    if (part == 0) first = value;
    host.remove_prefix(n);
  }
  return host.empty() ? first : -1;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string lower = AsciiStrToLower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  return FirstOctet(lower) == 127;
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
