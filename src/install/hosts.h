// Host allowlists: downloads come only from the hosts a source names.
//
// A URL's host name (without port, without IPv6 brackets) passes when it
// equals an entry of the list without regard to letter case. There is no
// suffix, sub-domain or wildcard matching, and the port is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/url.h"

namespace hv::install {

using HostList = std::vector<std::string>;

bool HostAllowed(std::string_view host, const HostList& allow);

// For Modrinth API requests and modpack files: a parseable URL, an http or
// https scheme and an allowed host. `kind` names the request in messages
// ("modrinth api", "modpack file"). An empty list refuses every URL.
Error CheckHostAllowlist(std::string_view url, const HostList& allow, std::string_view kind);

// For native downloads and each of their redirects: `url` may be absent
// (nullptr). The scheme is not looked at.
Error CheckAllowedHost(const net::Url* url, const HostList& allow);

// The publishers whose clients check their own hosts.
enum class HostCheck { kMojang, kPaper, kFabric, kSteam };

// The check of a client with a configured list (empty: the built-in one).
// The scheme is not looked at. Errors: "install: bad url %q: %w" ("install:
// bad steamcmd url %q: %w" for Steam) and the publisher's refusal.
Error CheckClientHost(std::string_view url, const HostList& configured, const HostList& builtin,
                      HostCheck which);

}  // namespace hv::install
