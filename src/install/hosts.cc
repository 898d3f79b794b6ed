#include "install/hosts.h"

#include "core/format.h"
#include "core/strings.h"

namespace hv::install {

bool hostAllowed(std::string_view host, const HostList& allow) {
  for (const std::string& entry : allow) {
    if (EqualsIgnoreCase(host, entry)) return true;
  }
  return false;
}

Error checkHostAllowlist(std::string_view url, const HostList& allow, std::string_view kind) {
  auto parsed = net::parse_url(url);
  if (!parsed.ok()) {
    return Error::with_cause(
        "install: bad " + std::string(kind) + " url " + quote(url) + ": " + parsed.error().message(),
        parsed.error());
  }
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return Error("install: refusing " + std::string(kind) + " download with non-http(s) scheme " +
                 quote(parsed->scheme));
  }
  if (!hostAllowed(parsed->hostname(), allow)) {
    return Error("install: refusing " + std::string(kind) + " download from non-allowlisted host " +
                 quote(parsed->hostname()));
  }
  return {};
}

Error checkAllowedHost(const net::Url* url, const HostList& allow) {
  if (url == nullptr) return Error("install: native_download: nil url");
  if (!hostAllowed(url->hostname(), allow)) {
    return Error("install: native_download: refusing download from non-allowlisted host " +
                 quote(url->hostname()));
  }
  return {};
}

Error checkClientHost(std::string_view url, const HostList& configured, const HostList& builtin,
                      HostCheck which) {
  auto parsed = net::parse_url(url);
  if (!parsed.ok()) {
    const char* prefix = which == HostCheck::kSteam ? "install: bad steamcmd url " : "install: bad url ";
    return Error::with_cause(prefix + quote(url) + ": " + parsed.error().message(), parsed.error());
  }
  const HostList& allow = configured.empty() ? builtin : configured;
  const std::string& host = parsed->hostname();
  if (hostAllowed(host, allow)) return {};
  switch (which) {
    case HostCheck::kMojang:
      return Error("install: refusing download from non-Mojang host " + quote(host) +
                   " (redistribution: prohibited)");
    case HostCheck::kPaper:
      return Error("install: refusing Paper download from non-PaperMC host " + quote(host) +
                   " (redistribution: prohibited)");
    case HostCheck::kFabric:
      return Error("install: refusing Fabric download from non-Fabric host " + quote(host) +
                   " (redistribution: prohibited)");
    case HostCheck::kSteam:
      return Error("install: refusing steamcmd bootstrap from non-Valve host " + quote(host));
  }
  return Error("install: refusing download from host " + quote(host));
}

}  // namespace hv::install
