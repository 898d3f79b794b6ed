/*
 * Decides whether a URL's host is on a list and words the refusal for the caller at hand. The
 * three checks share one host comparison and differ in what comes before it: one parses the URL
 * and restricts the scheme, one takes a URL already parsed, and one parses and chooses between two
 * lists. An empty Error means the URL passes.
 */
#include "install/hosts.h"

#include "core/format.h"
#include "core/strings.h"

namespace hv::install {

// Entries must be bare host names: callers pass hostname(), so an entry such as "[::1]" or one
// with a port can't match.
bool HostAllowed(std::string_view host, const HostList& allow) {
  for (const std::string& entry : allow) {
    if (EqualsIgnoreCase(host, entry)) return true;
  }
  return false;
}

Error CheckHostAllowlist(std::string_view url, const HostList& allow, std::string_view kind) {
  auto parsed = net::ParseUrl(url);
  if (!parsed.ok()) {
    return Error::WithCause(
        "install: bad " + std::string(kind) + " url " + Quote(url) + ": " + parsed.error().message(),
        parsed.error());
  }
  // A URL without a scheme, such as "api.modrinth.com/x", parses with an empty scheme and is
  // stopped here, before its host is looked at.
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return Error("install: refusing " + std::string(kind) + " download with non-http(s) scheme " +
                 Quote(parsed->scheme));
  }
  if (!HostAllowed(parsed->hostname(), allow)) {
    return Error("install: refusing " + std::string(kind) + " download from non-allowlisted host " +
                 Quote(parsed->hostname()));
  }
  return {};
}

Error CheckAllowedHost(const net::Url* url, const HostList& allow) {
  if (url == nullptr) return Error("install: native_download: nil url");
  if (!HostAllowed(url->hostname(), allow)) {
    return Error("install: native_download: refusing download from non-allowlisted host " +
                 Quote(url->hostname()));
  }
  return {};
}

Error CheckClientHost(std::string_view url, const HostList& configured, const HostList& builtin,
                      HostCheck which) {
  auto parsed = net::ParseUrl(url);
  if (!parsed.ok()) {
    const char* prefix = which == HostCheck::kSteam ? "install: bad steamcmd url " : "install: bad url ";
    return Error::WithCause(prefix + Quote(url) + ": " + parsed.error().message(), parsed.error());
  }
  // A configured list replaces the built-in one and does not extend it, so a built-in host missing
  // from it is refused.
  const HostList& allow = configured.empty() ? builtin : configured;
  const std::string& host = parsed->hostname();
  if (HostAllowed(host, allow)) return {};
  switch (which) {
    case HostCheck::kMojang:
      return Error("install: refusing download from non-Mojang host " + Quote(host) +
                   " (redistribution: prohibited)");
    case HostCheck::kPaper:
      return Error("install: refusing Paper download from non-PaperMC host " + Quote(host) +
                   " (redistribution: prohibited)");
    case HostCheck::kFabric:
      return Error("install: refusing Fabric download from non-Fabric host " + Quote(host) +
                   " (redistribution: prohibited)");
    case HostCheck::kSteam:
      return Error("install: refusing steamcmd bootstrap from non-Valve host " + Quote(host));
  }
  // Reached only for a value outside the four enumerators; without it the function would end
  // without returning a value.
  return Error("install: refusing download from host " + Quote(host));
}

}  // namespace hv::install
