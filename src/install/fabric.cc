/*
 * Installs a Fabric server launcher by turning a requested game version into three concrete
 * versions and downloading the jar built for them. InstallServer drives the rest:
 * ResolveGameVersion and LatestStable read version lists through FetchVersionList, and the results
 * become path segments of the launcher URL given to Download. List and jar requests pass the same
 * host allowlist, both on the first URL and on redirects, but only the jar also demands a secure
 * URL. The methods are const and keep nothing between calls, so each install looks the versions up
 * again.
 */
#include "install/fabric.h"

#include <utility>

#include "core/errorf.h"
#include "core/format.h"
#include "install/download.h"
#include "install/internal/jsondoc.h"
#include "install/publisher.h"

namespace hv::install {

namespace fs = std::filesystem;
namespace jsondoc = internal::jsondoc;
using jsondoc::OrderedJson;

const HostList& FabricHosts() {
  static const HostList kHosts{kFabricMetaHost};
  return kHosts;
}

FabricClient FabricClient::Default() {
  FabricClient c;
  c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = kFabricTimeout});
  c.meta_base = kFabricMetaBase;
  return c;
}

std::string FabricClient::Base() const {
  std::string b = meta_base.empty() ? std::string(kFabricMetaBase) : meta_base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

const HostList& FabricClient::Hosts() const { return allowed_hosts.empty() ? FabricHosts() : allowed_hosts; }

// The fallback client is built once, on first use, and serves instances whose http is null. The
// redirect rule is given the same host list as CheckHost, so a redirect can't reach a host that a
// direct URL couldn't.
net::Client FabricClient::Http(bool secure_only) const {
  static const net::Client kFallback(net::ClientOptions{.timeout = kFabricTimeout});
  return WithRedirectRule(http ? *http : kFallback,
                          StayOnHosts(Hosts(), HostCheck::kFabric, secure_only, "fabric launcher download"));
}

Error FabricClient::CheckHost(std::string_view url) const {
  return CheckClientHost(url, allowed_hosts, FabricHosts(), HostCheck::kFabric);
}

Result<std::string> FabricClient::FetchJSON(const Context& ctx, const std::string& url) const {
  HV_TRY(CheckHost(url));
  return FetchJson(ctx, Http(false), url, kPaperFabricDocumentCap);
}

Result<std::vector<FabricVersionEntry>> FabricClient::FetchVersionList(const Context& ctx,
                                                                       const std::string& path) const {
  HV_ASSIGN_OR_RETURN(std::string body, FetchJSON(ctx, Base() + path));
  // The lambda gathers the early returns of the parsing macros in one place, so that each parse
  // error gets the path prefix below. Fetch errors have already returned without it.
  auto parsed = [&]() -> Result<std::vector<FabricVersionEntry>> {
    HV_ASSIGN_OR_RETURN(OrderedJson doc, jsondoc::Parse<OrderedJson>(body));
    HV_TRY(jsondoc::ExpectArray(doc, "fabric version list"));
    std::vector<FabricVersionEntry> out;
    // A document that gets past ExpectArray without being an array counts as an empty list, which
    // leaves the "no version" error to the caller.
    if (!doc.is_array()) return out;
    for (const OrderedJson& e : doc) {
      HV_TRY(jsondoc::ExpectObject(e, "fabric version entry"));
      FabricVersionEntry entry;
      HV_TRY(jsondoc::ReadString(e, "version", &entry.version));
      HV_TRY(jsondoc::ReadBool(e, "stable", &entry.stable));
      out.push_back(std::move(entry));
    }
    return out;
  }();
  if (!parsed.ok()) return Wrapf(parsed.error(), "install: parse {}: ", path);
  return parsed;
}

Result<std::string> FabricClient::ResolveGameVersion(const Context& ctx, std::string_view version) const {
  if (!version.empty() && version != "latest_release") return std::string(version);
  auto list = FetchVersionList(ctx, "/v2/versions/game");
  if (!list.ok()) return Wrap(list.error(), "install: fabric game versions: ");
  // List order decides, as nothing is sorted or compared: 25w14a (unstable), 1.21.5 (stable),
  // 1.21.4 (stable) gives 1.21.5. Unlike LatestStable, this has no unstable fallback.
  for (FabricVersionEntry& e : *list) {
    if (e.stable) return std::move(e.version);
  }
  return Error("install: fabric publishes no stable game version");
}

Result<std::string> FabricClient::LatestStable(const Context& ctx, const std::string& path,
                                               const std::string& label) const {
  auto list = FetchVersionList(ctx, path);
  if (!list.ok()) return Wrapf(list.error(), "install: fabric {} versions: ", label);
  for (FabricVersionEntry& e : *list) {
    if (e.stable) return std::move(e.version);
  }
  if (!list->empty()) return std::move(list->front().version);
  return Errorf("install: fabric publishes no {} version", label);
}

Error FabricClient::Download(const Context& ctx, const std::string& url, const fs::path& dest) const {
  HV_TRY(CheckHost(url));
  // No digest vouches for the launcher: the transport must.
  HV_TRY(CheckSecureURL(url, "fabric launcher download"));
  return VerifiedDownload(ctx, Http(true), url, dest, FabricLauncherDownload()).error();
}

Result<InstalledJar> FabricClient::InstallServer(const Context& ctx, std::string_view version,
                                                 const fs::path& server_dir) const {
  HV_ASSIGN_OR_RETURN(std::string game, ResolveGameVersion(ctx, version));
  HV_ASSIGN_OR_RETURN(std::string loader, LatestStable(ctx, "/v2/versions/loader", "loader"));
  HV_ASSIGN_OR_RETURN(std::string installer, LatestStable(ctx, "/v2/versions/installer", "installer"));
  // Build the URL before game is moved into the result below, or its segment would come from a
  // moved-from string. For 1.21.5, 0.16.14 and 1.1.0 the path ends in
  // /1.21.5/0.16.14/1.1.0/server/jar.
  const std::string url = Base() + "/v2/versions/loader/" + PathSegment(game) + "/" + PathSegment(loader) +
                          "/" + PathSegment(installer) + "/server/jar";
  InstalledJar out;
  out.jar = server_dir / kFabricLauncherName;
  out.version = std::move(game);
  HV_TRY(Download(ctx, url, out.jar));
  return out;
}

}  // namespace hv::install
