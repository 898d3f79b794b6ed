/*
 * Turns a requested version into a verified server jar on disk: settle the version, pick one of
 * its builds, download that build's jar against its published digest. The two metadata documents
 * are parsed by free functions that take plain text and need no network. Each URL is checked
 * against the host list before it is requested, and the same list is attached to the HTTP client
 * as a redirect rule, so a permitted host cannot hand the request on to another. The client's
 * methods are const and keep no results, so each install asks the service for its builds again.
 */
#include "install/paper.h"

#include <algorithm>
#include <utility>

#include "core/errorf.h"
#include "core/format.h"
#include "core/strings.h"
#include "install/download.h"
#include "install/internal/jsondoc.h"
#include "install/publisher.h"

namespace hv::install {

namespace fs = std::filesystem;
namespace jsondoc = internal::jsondoc;
using jsondoc::OrderedJson;

// Built on first use and kept until the program ends, so the reference handed out by Hosts() stays
// valid.
const HostList& PaperHosts() {
  static const HostList kHosts{kPaperAPIHost, kPaperDataHost};
  return kHosts;
}

// allowed_hosts is left empty, which makes Hosts() fall back to the built-in list.
PaperClient PaperClient::Default() {
  PaperClient c;
  c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = kPaperTimeout});
  c.api_base = kPaperAPIBase;
  return c;
}

std::string PaperClient::Base() const {
  std::string b = api_base.empty() ? std::string(kPaperAPIBase) : api_base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

const HostList& PaperClient::Hosts() const { return allowed_hosts.empty() ? PaperHosts() : allowed_hosts; }

// The configured client is shared and const, so the redirect rule goes onto a separate client
// value. Clients without one share a single fallback with the same 300 s limit.
net::Client PaperClient::Http() const {
  static const net::Client kFallback(net::ClientOptions{.timeout = kPaperTimeout});
  return WithRedirectRule(http ? *http : kFallback, StayOnHosts(Hosts(), HostCheck::kPaper));
}

// Covers just the URL given. Redirect targets are covered by the rule from Http(), so a request
// needs both.
Error PaperClient::CheckHost(std::string_view url) const {
  return CheckClientHost(url, allowed_hosts, PaperHosts(), HostCheck::kPaper);
}

Result<std::string> PaperClient::FetchJSON(const Context& ctx, const std::string& url) const {
  HV_TRY(CheckHost(url));
  return FetchJson(ctx, Http(), url, kPaperFabricDocumentCap, net::Headers{{"User-Agent", AgentUserAgent()}});
}

bool IsStableChannel(std::string_view channel) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = channel.find_first_not_of(ws);
  // A blank or empty channel ends here. Without this, substr() would be called with npos and
  // throw.
  if (b == std::string_view::npos) return false;
  const size_t e = channel.find_last_not_of(ws);
  // " Stable\n" has b = 1 and e = 6, so six characters are kept and compared as "stable".
  const std::string c = AsciiStrToLower(channel.substr(b, e - b + 1));
  return c == "stable" || c == "recommended";
}

namespace {

// The first test has already reduced the channel to one of two words, so the search merely tells
// them apart. "not recommended" fails that first test.
bool IsRecommended(std::string_view channel) {
  return IsStableChannel(channel) && AsciiStrToLower(channel).find("recommended") != std::string::npos;
}

}  // namespace

bool IsReleaseVersion(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.back() == '.') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '.') {
      // Reading id[i + 1] stays in range because an id ending in a dot was turned away above.
      // "1..2" fails here at i = 1.
      if (id[i + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// A document without "versions" gives an empty list, not an error; ResolveVersion() turns that
// into one.
Result<std::vector<std::string>> ParsePaperVersions(std::string_view body) {
  HV_ASSIGN_OR_RETURN(OrderedJson doc, jsondoc::Parse<OrderedJson>(body));
  HV_TRY(jsondoc::ExpectObject(doc, "paper project"));
  std::vector<std::string> out;
  const OrderedJson* groups = jsondoc::Member(doc, "versions");
  if (groups == nullptr) return out;
  HV_TRY(jsondoc::ExpectObject(*groups, "field versions"));
  // Groups newest first, and inside each group versions newest first: the
  // document's own order is the order of preference.
  for (const auto& [group, list] : groups->items()) {
    HV_TRY(jsondoc::ExpectArray(list, "field versions." + group));
    // A null group passes the array check and counts as empty.
    if (!list.is_array()) continue;
    for (const OrderedJson& v : list) {
      if (!v.is_string()) return jsondoc::Mismatch(v, "field versions." + group + " of type string");
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Fields that are missing keep their defaults and the build is still listed. Whether it is
// complete matters just for the chosen one, so LatestStableBuild() checks that.
Result<std::vector<PaperBuild>> ParsePaperBuilds(std::string_view body) {
  HV_ASSIGN_OR_RETURN(OrderedJson doc, jsondoc::Parse<OrderedJson>(body));
  HV_TRY(jsondoc::ExpectArray(doc, "paper builds"));
  std::vector<PaperBuild> out;
  if (!doc.is_array()) return out;
  for (const OrderedJson& b : doc) {
    HV_TRY(jsondoc::ExpectObject(b, "paper build"));
    PaperBuild build;
    HV_TRY(jsondoc::ReadInt(b, "id", &build.id));
    HV_TRY(jsondoc::ReadString(b, "channel", &build.channel));
    if (const OrderedJson* downloads = jsondoc::Member(b, "downloads")) {
      HV_TRY(jsondoc::ExpectObject(*downloads, "field downloads"));
      if (const OrderedJson* server = jsondoc::Member(*downloads, "server:default")) {
        HV_TRY(jsondoc::ExpectObject(*server, "field server:default"));
        HV_TRY(jsondoc::ReadString(*server, "name", &build.name));
        HV_TRY(jsondoc::ReadString(*server, "url", &build.url));
        HV_TRY(jsondoc::ReadInt(*server, "size", &build.size));
        if (const OrderedJson* sums = jsondoc::Member(*server, "checksums")) {
          HV_TRY(jsondoc::ExpectObject(*sums, "field checksums"));
          HV_TRY(jsondoc::ReadString(*sums, "sha256", &build.sha256));
        }
      }
    }
    out.push_back(std::move(build));
  }
  return out;
}

Result<std::string> PaperClient::ResolveVersion(const Context& ctx, std::string_view version) const {
  // The words are compared exactly, so "Latest" counts as an explicit version.
  if (!version.empty() && version != "latest_release" && version != "latest") return std::string(version);
  auto body = FetchJSON(ctx, Base() + "/projects/paper");
  if (!body.ok()) return Wrap(body.error(), "install: paper project metadata: ");
  auto versions = ParsePaperVersions(*body);
  if (!versions.ok()) return Wrap(versions.error(), "install: parse paper versions: ");
  // Takes the first release in published order and compares no numbers: from 1.21.6-rc1, 1.21.5,
  // 1.21.4 it returns 1.21.5.
  for (std::string& v : *versions) {
    if (IsReleaseVersion(v)) return std::move(v);
  }
  return Error("install: paper publishes no versions");
}

Result<PaperBuild> PaperClient::LatestStableBuild(const Context& ctx, const std::string& version) const {
  // Escaping keeps the version within one path segment: "a/b" is sent as "a%2Fb".
  auto body = FetchJSON(ctx, Base() + "/projects/paper/versions/" + PathSegment(version) + "/builds");
  if (!body.ok()) return Wrapf(body.error(), "install: paper builds for {}: ", version);
  auto builds = ParsePaperBuilds(*body);
  if (!builds.ok()) return Wrap(builds.error(), "install: parse paper builds: ");
  // The choice below relies on falling ids, whatever order the service lists. Equal ids keep their
  // listed order.
  std::stable_sort(builds->begin(), builds->end(),
                   [](const PaperBuild& a, const PaperBuild& b) { return a.id > b.id; });
  // Points into *builds, so the vector must not change from here on. The result is returned as a
  // copy.
  const PaperBuild* chosen = nullptr;
  for (const PaperBuild& b : *builds) {
    if (!IsStableChannel(b.channel)) continue;
    if (IsRecommended(b.channel)) {
      chosen = &b;
      break;
    }
    // Remembers the newest stable build while the search for a recommended one goes on. With 103
    // STABLE, 102 STABLE and 101 RECOMMENDED, 103 is held first and 101 then replaces it.
    if (chosen == nullptr) chosen = &b;
  }
  if (chosen == nullptr) return Errorf("install: paper has no stable build for {}", version);
  // An incomplete choice is an error; the search does not move on to an older build.
  if (chosen->name.empty() || chosen->sha256.empty() || chosen->url.empty()) {
    return Errorf("install: paper build {} for {} carries no verifiable application jar", chosen->id,
                  version);
  }
  return *chosen;
}

Error PaperClient::Download(const Context& ctx, const std::string& url, const std::string& sha256,
                            const fs::path& dest) const {
  // The URL comes from the service's document, so it is checked like any other before it is
  // requested.
  HV_TRY(CheckHost(url));
  DownloadVariant v = PaperJarDownload(sha256);
  v.headers = net::Headers{{"User-Agent", AgentUserAgent()}};
  return VerifiedDownload(ctx, Http(), url, dest, v).error();
}

Result<InstalledJar> PaperClient::InstallServer(const Context& ctx, std::string_view version,
                                                const fs::path& server_dir) const {
  // Either lookup returns its error at once, so server_dir is untouched until a version and a
  // complete build are known.
  HV_ASSIGN_OR_RETURN(std::string resolved, ResolveVersion(ctx, version));
  HV_ASSIGN_OR_RETURN(PaperBuild build, LatestStableBuild(ctx, resolved));
  InstalledJar out;
  out.jar = server_dir / kPaperJarName;
  out.version = std::move(resolved);
  // The service names the jar's URL; it is used as given, never built.
  HV_TRY(Download(ctx, build.url, build.sha256, out.jar));
  return out;
}

}  // namespace hv::install
