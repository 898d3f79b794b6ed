// What the installers of the game publishers (PaperMC, Fabric, Modrinth,
// Steam) share beyond the download discipline: how the agent names itself
// to them, URL path segments, the https rule of downloads that carry no
// published digest, and redirects that must stay on a publisher's hosts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

// The service's public web site, the contact the User-Agent names.
inline constexpr char kServiceSite[] = "https://halvorn.com";

// "halvorn-agent/<version> (+https://halvorn.com)": the specific User-Agent
// that PaperMC asks of every client (it refuses generic ones).
std::string AgentUserAgent();
// "halvorn-agent (+https://halvorn.com)": the User-Agent of Modrinth API
// requests.
std::string ModrinthUserAgent();

// `text` escaped as one URL path segment (Go's url.PathEscape): everything
// but unreserved characters and the sub-delimiters a segment may hold is
// percent-encoded, "/" included.
std::string PathSegment(std::string_view text);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Downloads without a published digest (the Fabric launcher, the SteamCMD
// bootstrap) come over https only; plain http only from a loopback host,
// which tests use. Error: "install: refusing <what> over non-https url %q".
Error CheckSecureURL(std::string_view url, std::string_view what);

// A client that sends through `base`'s transport with `base`'s time limit
// and asks `hook` before every redirect, after the usual limit of 10
// requests ("stopped after 10 redirects").
net::Client WithRedirectRule(const net::Client& base, net::RedirectHook hook);

// A redirect rule that keeps every hop on `allow` (CheckClientHost with
// `which`'s words) and, when `secure_only`, on https (CheckSecureURL).
net::RedirectHook StayOnHosts(HostList allow, HostCheck which, bool secure_only = false,
                              std::string what = "");

}  // namespace hv::install
