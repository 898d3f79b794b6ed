// The vanilla Minecraft Java Edition server, straight from Mojang: the
// version manifest (cached on disk for six hours), the version document and
// the server jar, verified by size and SHA-1. The jar is only ever fetched
// from Mojang's own hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "install/download.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

// Mojang's launcher-metadata host (it serves the manifest and the version
// documents), its download-data host (server jars) and the older launcher
// host that jar URLs of old versions still name.
inline constexpr char kMojangMetaHost[] = "piston-meta.mojang.com";
inline constexpr char kMojangDataHost[] = "piston-data.mojang.com";
inline constexpr char kMojangLauncherHost[] = "launcher.mojang.com";

// The built-in allowlist, in that order.
const HostList& MojangHosts();

inline constexpr char kMojangManifestURL[] =
    "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
inline constexpr std::chrono::seconds kMojangTimeout{30};
// A cached manifest younger than this is used without a request.
inline constexpr std::chrono::seconds kManifestCacheMaxAge{6 * 60 * 60};
inline constexpr char kManifestCacheFile[] = "version_manifest_v2.json";
inline constexpr char kServerJarName[] = "server.jar";

struct ManifestLatest {
  std::string release;
  std::string snapshot;  // not used
};

struct ManifestVersion {
  std::string id;
  std::string type;  // not used
  std::string url;   // the version document
  std::string sha1;  // of the version document; not used
};

struct VersionManifest {
  ManifestLatest latest;
  std::vector<ManifestVersion> versions;
};

struct ServerDownload {
  std::string url;
  std::string sha1;
  int64_t size = 0;
};

struct JavaVersionInfo {
  std::string component;  // not used
  int64_t major_version = 0;
};

// What InstallServer leaves: the jar and the Java major the version asks
// for (0 when its document names none).
struct InstalledServer {
  std::filesystem::path jar;
  int64_t java_major = 0;
};

class MojangClient {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  // Used for every request; absent means a client with the default 30 s
  // whole-request time limit.
  std::shared_ptr<const net::Client> http;
  std::string manifest_url;
  // Directory of the cached manifest; empty disables the cache.
  std::string cache_dir;
  // Empty means MojangHosts().
  HostList allowed_hosts;
  // Absent means the system clock.
  NowFunc now;

  // The client an install uses when it has none: Mojang's manifest, the
  // built-in hosts, the system clock, a 30 s time limit.
  static MojangClient Default(std::string cache_dir);

  Result<VersionManifest> Manifest(const Context& ctx) const;
  // "latest_release" names latest.release; anything else is an exact id.
  Result<ManifestVersion> Resolve(const Context& ctx, std::string_view version) const;
  Result<ServerDownload> ServerDownloadFor(const Context& ctx, const ManifestVersion& entry) const;
  Error DownloadServerJar(const Context& ctx, const ServerDownload& dl,
                          const std::filesystem::path& dest) const;
  Result<InstalledServer> InstallServer(const Context& ctx, std::string_view version,
                                        const std::filesystem::path& server_dir) const;
  Result<std::filesystem::path> InstallServerJar(const Context& ctx, std::string_view version,
                                                 const std::filesystem::path& server_dir) const;

  // The host check of version documents and jars.
  Error CheckHost(std::string_view url) const;
  // GET, status 200, body up to 64 MiB. No host check here: callers check
  // the URLs they took from documents, the manifest URL is configuration.
  Result<std::string> FetchJson(const Context& ctx, const std::string& url) const;

 private:
  struct ServerInfo {
    ServerDownload download;
    std::optional<JavaVersionInfo> java;
  };
  Result<ServerInfo> ServerInfoFor(const Context& ctx, const ManifestVersion& entry) const;
  std::chrono::system_clock::time_point Now() const;
  const net::Client& Http() const;
};

}  // namespace hv::install
