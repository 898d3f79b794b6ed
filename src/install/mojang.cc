#include "install/mojang.h"

#include <system_error>
#include <utility>

#include "core/file.h"
#include "core/format.h"
#include "install/fsstage.h"
#include "install/internal/jsondoc.h"

namespace hv::install {

namespace fs = std::filesystem;
namespace jsondoc = internal::jsondoc;
using jsondoc::Json;

const HostList& mojangHosts() {
  static const HostList hosts{kMojangMetaHost, kMojangDataHost, kMojangLauncherHost};
  return hosts;
}

MojangClient MojangClient::Default(std::string cacheDir) {
  MojangClient c;
  c.HTTP = std::make_shared<net::Client>(net::ClientOptions{.timeout = kMojangTimeout});
  c.ManifestURL = kMojangManifestURL;
  c.CacheDir = std::move(cacheDir);
  c.AllowedHosts = mojangHosts();
  return c;
}

std::chrono::system_clock::time_point MojangClient::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

const net::Client& MojangClient::http() const {
  if (HTTP) return *HTTP;
  static const net::Client fallback(net::ClientOptions{.timeout = kMojangTimeout});
  return fallback;
}

// --- Documents ---------------------------------------------------------------

namespace {

// Parses the manifest's JSON.
Result<VersionManifest> parseVersionManifest(std::string_view bytes) {
  HV_ASSIGN_OR_RETURN(Json doc, jsondoc::parse(bytes));
  HV_TRY(jsondoc::expectObject(doc, "version manifest"));
  VersionManifest m;
  if (const Json* latest = jsondoc::member(doc, "latest")) {
    HV_TRY(jsondoc::expectObject(*latest, "field latest"));
    HV_TRY(jsondoc::readString(*latest, "release", &m.latest.release));
    HV_TRY(jsondoc::readString(*latest, "snapshot", &m.latest.snapshot));
  }
  if (const Json* versions = jsondoc::member(doc, "versions")) {
    HV_TRY(jsondoc::expectArray(*versions, "field versions"));
    for (const Json& v : *versions) {
      HV_TRY(jsondoc::expectObject(v, "field versions"));
      ManifestVersion e;
      HV_TRY(jsondoc::readString(v, "id", &e.id));
      HV_TRY(jsondoc::readString(v, "type", &e.type));
      HV_TRY(jsondoc::readString(v, "url", &e.url));
      HV_TRY(jsondoc::readString(v, "sha1", &e.sha1));
      m.versions.push_back(std::move(e));
    }
  }
  return m;
}

// Reads and parses a manifest file; the read or parse error unchanged.
Result<VersionManifest> readManifestFile(const fs::path& path) {
  HV_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
  return parseVersionManifest(bytes);
}

struct VersionDocument {
  std::optional<ServerDownload> server;
  std::optional<JavaVersionInfo> java;
};

Result<VersionDocument> parseVersionDocument(std::string_view bytes) {
  HV_ASSIGN_OR_RETURN(Json doc, jsondoc::parse(bytes));
  HV_TRY(jsondoc::expectObject(doc, "version document"));
  VersionDocument d;
  if (const Json* downloads = jsondoc::member(doc, "downloads")) {
    HV_TRY(jsondoc::expectObject(*downloads, "field downloads"));
    if (const Json* server = jsondoc::member(*downloads, "server")) {
      HV_TRY(jsondoc::expectObject(*server, "field server"));
      ServerDownload s;
      HV_TRY(jsondoc::readString(*server, "url", &s.url));
      HV_TRY(jsondoc::readString(*server, "sha1", &s.sha1));
      HV_TRY(jsondoc::readInt(*server, "size", &s.size));
      d.server = std::move(s);
    }
  }
  if (const Json* java = jsondoc::member(doc, "javaVersion")) {
    HV_TRY(jsondoc::expectObject(*java, "field javaVersion"));
    JavaVersionInfo j;
    HV_TRY(jsondoc::readString(*java, "component", &j.component));
    HV_TRY(jsondoc::readInt(*java, "majorVersion", &j.majorVersion));
    d.java = std::move(j);
  }
  return d;
}

// The cached manifest counts as fresh while it is younger than six hours; a
// modification time in the future (a clock set back) counts as fresh too.
bool cacheIsFresh(const fs::path& path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return false;
  auto modified = std::chrono::file_clock::to_sys(mtime);
  return now - modified < kManifestCacheMaxAge;
}

}  // namespace

// --- Operations --------------------------------------------------------------

Error MojangClient::checkHost(std::string_view url) const {
  return checkClientHost(url, AllowedHosts, mojangHosts(), HostCheck::kMojang);
}

Result<std::string> MojangClient::fetchJSON(const Context& ctx, const std::string& url) const {
  return install::fetchJSON(ctx, http(), url, kMojangDocumentCap);
}

Result<VersionManifest> MojangClient::Manifest(const Context& ctx) const {
  fs::path cache;
  if (!CacheDir.empty()) {
    cache = fs::path(CacheDir) / kManifestCacheFile;
    if (cacheIsFresh(cache, now())) {
      // A cache file that does not parse is simply not used.
      auto cached = readManifestFile(cache);
      if (cached.ok()) return cached;
    }
  }

  auto body = fetchJSON(ctx, ManifestURL);
  if (!body.ok()) {
    // Offline: a cached manifest of any age beats no install at all.
    if (!cache.empty()) {
      auto cached = readManifestFile(cache);
      if (cached.ok()) return cached;
    }
    return wrap(body.error(), "install: fetch version manifest: ");
  }
  auto parsed = parseVersionManifest(*body);
  if (!parsed.ok()) return wrap(parsed.error(), "install: parse version manifest: ");

  if (!cache.empty()) {
    // The cache only saves a request next time; failing to keep it is harmless.
    if (!make_dirs(CacheDir)) (void)atomicWriteFile(cache, *body);
  }
  return parsed;
}

Result<ManifestVersion> MojangClient::Resolve(const Context& ctx, std::string_view version) const {
  HV_ASSIGN_OR_RETURN(VersionManifest m, Manifest(ctx));
  std::string want(version);
  if (want == "latest_release") {
    if (m.latest.release.empty()) return Error("install: manifest has no latest.release");
    want = m.latest.release;
  }
  for (ManifestVersion& v : m.versions) {
    if (v.id == want) return std::move(v);
  }
  return Error("install: version " + quote(want) + " not found in version manifest");
}

Result<MojangClient::ServerInfo> MojangClient::serverInfoFor(const Context& ctx,
                                                             const ManifestVersion& entry) const {
  HV_TRY(checkHost(entry.url));
  auto body = fetchJSON(ctx, entry.url);
  if (!body.ok()) return wrapf(body.error(), "install: fetch version json for {}: ", entry.id);
  auto doc = parseVersionDocument(*body);
  if (!doc.ok()) return wrapf(doc.error(), "install: parse version json for {}: ", entry.id);
  if (!doc->server || doc->server->url.empty()) {
    return errorf("install: version {} publishes no server download", entry.id);
  }
  return ServerInfo{std::move(*doc->server), std::move(doc->java)};
}

Result<ServerDownload> MojangClient::ServerDownloadFor(const Context& ctx,
                                                       const ManifestVersion& entry) const {
  HV_ASSIGN_OR_RETURN(ServerInfo info, serverInfoFor(ctx, entry));
  return std::move(info.download);
}

Error MojangClient::DownloadServerJar(const Context& ctx, const ServerDownload& dl,
                                      const fs::path& dest) const {
  HV_TRY(checkHost(dl.url));
  auto r = verifiedDownload(ctx, http(), dl.url, dest, serverJarDownload(dl.sha1, dl.size));
  return r.error();
}

Result<InstalledServer> MojangClient::InstallServer(const Context& ctx, std::string_view version,
                                                    const fs::path& serverDir) const {
  HV_ASSIGN_OR_RETURN(ManifestVersion entry, Resolve(ctx, version));
  HV_ASSIGN_OR_RETURN(ServerInfo info, serverInfoFor(ctx, entry));
  InstalledServer out;
  out.jar = serverDir / kServerJarName;
  HV_TRY(DownloadServerJar(ctx, info.download, out.jar));
  out.javaMajor = info.java ? info.java->majorVersion : 0;
  return out;
}

Result<fs::path> MojangClient::InstallServerJar(const Context& ctx, std::string_view version,
                                                const fs::path& serverDir) const {
  HV_ASSIGN_OR_RETURN(InstalledServer s, InstallServer(ctx, version, serverDir));
  return std::move(s.jar);
}

}  // namespace hv::install
