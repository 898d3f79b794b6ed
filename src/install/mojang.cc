/*
 * Turns a version name into a server jar on disk in three steps: the manifest maps the name to a
 * version document, the document names the jar and its Java major, and the jar is downloaded
 * against the digest and size given there. InstallServer runs the steps in that order, each on
 * values the previous one returned. URLs taken from a fetched document pass CheckHost before they
 * are requested, while manifest_url is used as configured. A later call can reuse the manifest
 * file in cache_dir, which saves its first request.
 */
#include "install/mojang.h"

#include <system_error>
#include <utility>

#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "install/fsstage.h"
#include "install/internal/jsondoc.h"

namespace hv::install {

namespace fs = std::filesystem;
namespace jsondoc = internal::jsondoc;
using jsondoc::Json;

const HostList& MojangHosts() {
  static const HostList kHosts{kMojangMetaHost, kMojangDataHost, kMojangLauncherHost};
  return kHosts;
}

MojangClient MojangClient::Default(std::string cache_dir) {
  MojangClient c;
  c.http = std::make_shared<net::Client>(net::ClientOptions{.timeout = kMojangTimeout});
  c.manifest_url = kMojangManifestURL;
  c.cache_dir = std::move(cache_dir);
  c.allowed_hosts = MojangHosts();
  return c;
}

std::chrono::system_clock::time_point MojangClient::Now() const {
  return now ? now() : std::chrono::system_clock::now();
}

const net::Client& MojangClient::Http() const {
  if (http) return *http;
  // Built on first use and then shared by every MojangClient that has no http of its own.
  static const net::Client kFallback(net::ClientOptions{.timeout = kMojangTimeout});
  return kFallback;
}

// --- Documents ---------------------------------------------------------------

namespace {

// Parses the manifest's JSON.
Result<VersionManifest> ParseVersionManifest(std::string_view bytes) {
  HV_ASSIGN_OR_RETURN(Json doc, jsondoc::Parse(bytes));
  HV_TRY(jsondoc::ExpectObject(doc, "version manifest"));
  VersionManifest m;
  // Missing members are tolerated here, wrong types are not: without "latest" the release stays
  // empty, and Resolve complains only when "latest_release" is asked for.
  if (const Json* latest = jsondoc::Member(doc, "latest")) {
    HV_TRY(jsondoc::ExpectObject(*latest, "field latest"));
    HV_TRY(jsondoc::ReadString(*latest, "release", &m.latest.release));
    HV_TRY(jsondoc::ReadString(*latest, "snapshot", &m.latest.snapshot));
  }
  if (const Json* versions = jsondoc::Member(doc, "versions")) {
    HV_TRY(jsondoc::ExpectArray(*versions, "field versions"));
    // The document's order is kept, and one entry of the wrong type fails the whole manifest
    // instead of being skipped.
    for (const Json& v : *versions) {
      HV_TRY(jsondoc::ExpectObject(v, "field versions"));
      ManifestVersion e;
      HV_TRY(jsondoc::ReadString(v, "id", &e.id));
      HV_TRY(jsondoc::ReadString(v, "type", &e.type));
      HV_TRY(jsondoc::ReadString(v, "url", &e.url));
      HV_TRY(jsondoc::ReadString(v, "sha1", &e.sha1));
      m.versions.push_back(std::move(e));
    }
  }
  return m;
}

// Reads and parses a manifest file; the read or parse error unchanged.
Result<VersionManifest> ReadManifestFile(const fs::path& path) {
  HV_ASSIGN_OR_RETURN(std::string bytes, ReadFile(path));
  return ParseVersionManifest(bytes);
}

struct VersionDocument {
  std::optional<ServerDownload> server;
  std::optional<JavaVersionInfo> java;
};

Result<VersionDocument> ParseVersionDocument(std::string_view bytes) {
  HV_ASSIGN_OR_RETURN(Json doc, jsondoc::Parse(bytes));
  HV_TRY(jsondoc::ExpectObject(doc, "version document"));
  VersionDocument d;
  if (const Json* downloads = jsondoc::Member(doc, "downloads")) {
    HV_TRY(jsondoc::ExpectObject(*downloads, "field downloads"));
    if (const Json* server = jsondoc::Member(*downloads, "server")) {
      HV_TRY(jsondoc::ExpectObject(*server, "field server"));
      ServerDownload s;
      HV_TRY(jsondoc::ReadString(*server, "url", &s.url));
      HV_TRY(jsondoc::ReadString(*server, "sha1", &s.sha1));
      HV_TRY(jsondoc::ReadInt(*server, "size", &s.size));
      d.server = std::move(s);
    }
  }
  if (const Json* java = jsondoc::Member(doc, "javaVersion")) {
    HV_TRY(jsondoc::ExpectObject(*java, "field javaVersion"));
    JavaVersionInfo j;
    HV_TRY(jsondoc::ReadString(*java, "component", &j.component));
    HV_TRY(jsondoc::ReadInt(*java, "majorVersion", &j.major_version));
    d.java = std::move(j);
  }
  return d;
}

// The cached manifest counts as fresh while it is younger than six hours; a
// modification time in the future (a clock set back) counts as fresh too.
bool CacheIsFresh(const fs::path& path, std::chrono::system_clock::time_point now) {
  // The error_code overload keeps a missing file from throwing; it just counts as not fresh, which
  // leads Manifest to a request.
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return false;
  // file_clock may count from another epoch than system_clock, so the time is converted before the
  // two are subtracted.
  auto modified = std::chrono::file_clock::to_sys(mtime);
  // The comparison is strict: at exactly 6 h, 21600 s < 21600 s is false and the file is stale.
  return now - modified < kManifestCacheMaxAge;
}

}  // namespace

// --- Operations --------------------------------------------------------------

Error MojangClient::CheckHost(std::string_view url) const {
  return CheckClientHost(url, allowed_hosts, MojangHosts(), HostCheck::kMojang);
}

Result<std::string> MojangClient::FetchJson(const Context& ctx, const std::string& url) const {
  // The install:: qualifier is needed because the member of the same name hides the free function.
  return install::FetchJson(ctx, Http(), url, kMojangDocumentCap);
}

Result<VersionManifest> MojangClient::Manifest(const Context& ctx) const {
  fs::path cache;
  if (!cache_dir.empty()) {
    cache = fs::path(cache_dir) / kManifestCacheFile;
    if (CacheIsFresh(cache, Now())) {
      // A cache file that does not parse is simply not used.
      auto cached = ReadManifestFile(cache);
      if (cached.ok()) return cached;
    }
  }

  auto body = FetchJson(ctx, manifest_url);
  if (!body.ok()) {
    // Offline: a cached manifest of any age beats no install at all.
    if (!cache.empty()) {
      // Age is not asked here, so a file passed over above as stale is accepted now.
      auto cached = ReadManifestFile(cache);
      if (cached.ok()) return cached;
    }
    return Wrap(body.error(), "install: fetch version manifest: ");
  }
  // Parsing comes before the cache write, so a body that does not parse never overwrites a good
  // cached manifest. Such a body is an error at once, without a fallback to the cache.
  auto parsed = ParseVersionManifest(*body);
  if (!parsed.ok()) return Wrap(parsed.error(), "install: parse version manifest: ");

  // MakeDirs returns an Error that is true on failure, hence the negation below. The body is
  // stored as received, and the new modification time starts another six hours.
  if (!cache.empty()) {
    // The cache only saves a request next time; failing to keep it is harmless.
    if (!MakeDirs(cache_dir)) (void)AtomicWriteFile(cache, *body);
  }
  return parsed;
}

Result<ManifestVersion> MojangClient::Resolve(const Context& ctx, std::string_view version) const {
  HV_ASSIGN_OR_RETURN(VersionManifest m, Manifest(ctx));
  std::string want(version);
  // The alias is replaced before the search, so a latest release that the manifest names but does
  // not list ends in the "not found" error with its real id.
  if (want == "latest_release") {
    if (m.latest.release.empty()) return Error("install: manifest has no latest.release");
    want = m.latest.release;
  }
  for (ManifestVersion& v : m.versions) {
    // The first match wins. v refers into the local manifest, so moving it out spares a copy of
    // its strings.
    if (v.id == want) return std::move(v);
  }
  return Error("install: version " + Quote(want) + " not found in version manifest");
}

Result<MojangClient::ServerInfo> MojangClient::ServerInfoFor(const Context& ctx,
                                                             const ManifestVersion& entry) const {
  HV_TRY(CheckHost(entry.url));
  auto body = FetchJson(ctx, entry.url);
  if (!body.ok()) return Wrapf(body.error(), "install: fetch version json for {}: ", entry.id);
  auto doc = ParseVersionDocument(*body);
  if (!doc.ok()) return Wrapf(doc.error(), "install: parse version json for {}: ", entry.id);
  if (!doc->server || doc->server->url.empty()) {
    return Errorf("install: version {} publishes no server download", entry.id);
  }
  return ServerInfo{std::move(*doc->server), std::move(doc->java)};
}

Result<ServerDownload> MojangClient::ServerDownloadFor(const Context& ctx,
                                                       const ManifestVersion& entry) const {
  HV_ASSIGN_OR_RETURN(ServerInfo info, ServerInfoFor(ctx, entry));
  return std::move(info.download);
}

Error MojangClient::DownloadServerJar(const Context& ctx, const ServerDownload& dl,
                                      const fs::path& dest) const {
  // The jar's URL is a separate one from the version document, so the check made for the
  // document's own URL says nothing about it.
  HV_TRY(CheckHost(dl.url));
  auto r = VerifiedDownload(ctx, Http(), dl.url, dest, ServerJarDownload(dl.sha1, dl.size));
  return r.error();
}

Result<InstalledServer> MojangClient::InstallServer(const Context& ctx, std::string_view version,
                                                    const fs::path& server_dir) const {
  // Both lookups finish before server_dir is touched, so an unknown version or one without a
  // server download leaves no directory behind.
  HV_ASSIGN_OR_RETURN(ManifestVersion entry, Resolve(ctx, version));
  HV_ASSIGN_OR_RETURN(ServerInfo info, ServerInfoFor(ctx, entry));
  InstalledServer out;
  out.jar = server_dir / kServerJarName;
  HV_TRY(DownloadServerJar(ctx, info.download, out.jar));
  out.java_major = info.java ? info.java->major_version : 0;
  return out;
}

Result<fs::path> MojangClient::InstallServerJar(const Context& ctx, std::string_view version,
                                                const fs::path& server_dir) const {
  HV_ASSIGN_OR_RETURN(InstalledServer s, InstallServer(ctx, version, server_dir));
  return std::move(s.jar);
}

}  // namespace hv::install
