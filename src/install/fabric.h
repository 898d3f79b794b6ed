// Fabric servers from the Fabric meta service: a game version (the newest
// stable one, or the one asked for), the newest stable loader and installer,
// and the ready-to-run server launcher for that triple. The service
// publishes no digest of the launcher, so it is fetched over https only,
// from the meta host only (redirects included), at most 64 MiB, and must be
// a non-empty, well-formed jar.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "install/hosts.h"
#include "install/paper.h"
#include "net/http.h"

namespace hv::install {

inline constexpr char kFabricMetaHost[] = "meta.fabricmc.net";
inline constexpr char kFabricMetaBase[] = "https://meta.fabricmc.net";
inline constexpr std::chrono::seconds kFabricTimeout{300};
inline constexpr char kFabricLauncherName[] = "fabric-server-launch.jar";

// The built-in allowlist: the meta host.
const HostList& FabricHosts();

struct FabricVersionEntry {
  std::string version;
  bool stable = false;
};

class FabricClient {
 public:
  // Absent: a client with the 300 s time limit.
  std::shared_ptr<const net::Client> http;
  // Empty: kFabricMetaBase.
  std::string meta_base;
  // Empty: FabricHosts().
  HostList allowed_hosts;

  static FabricClient Default();

  // The launcher for the game version, the newest stable loader and
  // installer, at fabric-server-launch.jar in `server_dir` (fetched afresh
  // on every install).
  Result<InstalledJar> InstallServer(const Context& ctx, std::string_view version,
                                     const std::filesystem::path& server_dir) const;
  // An explicit version is returned unchanged; "" and "latest_release" mean
  // the first stable entry of the game list.
  Result<std::string> ResolveGameVersion(const Context& ctx, std::string_view version) const;
  // The first stable entry of the list at `path` ("loader" or "installer"
  // as `label`), else its first entry.
  Result<std::string> LatestStable(const Context& ctx, const std::string& path,
                                   const std::string& label) const;
  Result<std::vector<FabricVersionEntry>> FetchVersionList(const Context& ctx, const std::string& path) const;
  Error Download(const Context& ctx, const std::string& url, const std::filesystem::path& dest) const;

  Error CheckHost(std::string_view url) const;
  // Host check, GET, status 200, at most 16 MiB.
  Result<std::string> FetchJSON(const Context& ctx, const std::string& url) const;

 private:
  std::string Base() const;
  const HostList& Hosts() const;
  net::Client Http(bool secure_only) const;
};

}  // namespace hv::install
