// Paper servers from PaperMC's download service ("Fill", API v3): the
// newest release version (pre-releases skipped) or the one asked for, its
// newest stable build, and that build's server jar, verified by the SHA-256
// the service publishes. Every request names the agent in its User-Agent
// (the service refuses generic ones) and stays on PaperMC's hosts, redirects
// included.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

inline constexpr char kPaperAPIHost[] = "fill.papermc.io";
inline constexpr char kPaperDataHost[] = "fill-data.papermc.io";
inline constexpr char kPaperAPIBase[] = "https://fill.papermc.io/v3";
inline constexpr std::chrono::seconds kPaperTimeout{300};
inline constexpr char kPaperJarName[] = "paper.jar";

// The built-in allowlist: the API host and the host of the jars.
const HostList& PaperHosts();

// What a flavour installer leaves: the jar and the game version it is for.
struct InstalledJar {
  std::filesystem::path jar;
  std::string version;
};

// One build of a version, as the builds document lists it.
struct PaperBuild {
  int64_t id = 0;
  std::string channel;  // ALPHA, BETA, STABLE, RECOMMENDED
  // downloads["server:default"]
  std::string name;
  std::string sha256;
  std::string url;
  int64_t size = 0;
};

class PaperClient {
 public:
  // Absent: a client with the 300 s time limit.
  std::shared_ptr<const net::Client> http;
  // Empty: kPaperAPIBase. Request URLs are formed from it without trailing
  // slashes.
  std::string api_base;
  // Empty: PaperHosts().
  HostList allowed_hosts;

  static PaperClient Default();

  // Resolves the version, chooses its build and downloads the jar to
  // paper.jar in `server_dir` (kept when already verified).
  Result<InstalledJar> InstallServer(const Context& ctx, std::string_view version,
                                     const std::filesystem::path& server_dir) const;
  // An explicit version is returned unchanged without a request; "",
  // "latest" and "latest_release" ask the service for its newest release.
  Result<std::string> ResolveVersion(const Context& ctx, std::string_view version) const;
  // The newest RECOMMENDED build, else the newest STABLE one.
  Result<PaperBuild> LatestStableBuild(const Context& ctx, const std::string& version) const;
  Error Download(const Context& ctx, const std::string& url, const std::string& sha256,
                 const std::filesystem::path& dest) const;

  Error CheckHost(std::string_view url) const;
  // Host check, GET with the User-Agent, status 200, at most 16 MiB.
  Result<std::string> FetchJSON(const Context& ctx, const std::string& url) const;

 private:
  std::string Base() const;
  const HostList& Hosts() const;
  // The HTTP client with the redirect rule of this client's hosts.
  net::Client Http() const;
};

// STABLE and RECOMMENDED (any letter case, blanks around ignored).
bool IsStableChannel(std::string_view channel);
// A release version id: digits separated by dots ("1.21.4"); pre-releases
// ("1.21.6-pre1", "1.21.6-rc1") and snapshots ("25w14a") are not.
bool IsReleaseVersion(std::string_view id);

// The documents, parsed.
Result<std::vector<std::string>> ParsePaperVersions(std::string_view body);
Result<std::vector<PaperBuild>> ParsePaperBuilds(std::string_view body);

}  // namespace hv::install
