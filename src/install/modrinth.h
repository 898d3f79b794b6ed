// Modrinth modpacks installed as servers: one pack version pinned by its
// Modrinth version id (never "the newest"), its .mrpack archive verified by
// the SHA-512 of the version document (and the recipe's pin), the pack's
// Fabric loader, every server-side file of the pack's index (SHA-512,
// allow-listed hosts, several URLs tried in turn), then the archive's
// "overrides/" and "server-overrides/" trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "install/fabric.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

inline constexpr char kModrinthAPIHost[] = "api.modrinth.com";
inline constexpr char kModrinthAPIBase[] = "https://api.modrinth.com";
inline constexpr std::chrono::seconds kModrinthTimeout{600};
// Where the pack archive is kept while the install runs.
inline constexpr char kMrpackDownloadName[] = ".mrpack-download";

// The built-in allowlists: the API host; Modrinth's CDN, GitHub, GitHub's
// raw-content host and GitLab for the files of a pack.
const HostList& ModrinthAPIHosts();
const HostList& ModrinthDownloadHosts();

enum class ModrinthLoader { kFabric, kQuilt, kForge, kNeoForge };
// "fabric", "quilt", "forge", "neoforge".
std::string_view LoaderWord(ModrinthLoader loader);

struct ModpackResult {
  ModrinthLoader loader = ModrinthLoader::kFabric;
  std::string mc_version;  // the Minecraft version the pack pins
  std::string loader_id;   // the loader version the pack pins
  int64_t files_written = 0;
};

struct ModrinthVersionFile {
  std::string url;
  std::string filename;
  bool primary = false;
  std::map<std::string, std::string> hashes;
  int64_t size = 0;
};

struct ModrinthVersion {
  std::string id;
  std::string version_number;
  std::vector<ModrinthVersionFile> files;
};

struct ModpackIndexFile {
  std::string path;
  std::map<std::string, std::string> hashes;
  std::optional<std::string> env_server;  // env.server, when env is present
  std::vector<std::string> downloads;
  int64_t file_size = 0;
};

struct ModpackIndex {
  int64_t format_version = 0;
  std::string game;
  std::string version_id;
  std::string name;
  std::vector<ModpackIndexFile> files;
  std::map<std::string, std::string> dependencies;
};

struct ResolvedLoader {
  ModrinthLoader loader = ModrinthLoader::kFabric;
  std::string loader_version;
  std::string mc_version;
};

class ModrinthClient {
 public:
  // Absent: a client with the 600 s time limit.
  std::shared_ptr<const net::Client> http;
  // Empty: kModrinthAPIBase.
  std::string api_base;
  // Empty: ModrinthAPIHosts().
  HostList api_hosts;
  // Empty: ModrinthDownloadHosts(). Also checked for the pack archive.
  HostList download_hosts;
  // Absent: FabricClient::Default().
  std::shared_ptr<const FabricClient> fabric;

  static ModrinthClient Default();

  // `project` is kept for the record only; `version_id` pins the pack;
  // `pinned_sha512` (may be empty) must equal the API's digest of the pack.
  Result<ModpackResult> InstallModpack(const Context& ctx, std::string_view project,
                                       std::string_view version_id, std::string_view pinned_sha512,
                                       const std::filesystem::path& server_dir) const;

  Result<ModrinthVersion> FetchVersion(const Context& ctx, std::string_view version_id) const;
  // Path discipline, allowlist of every URL, then each URL in turn until
  // one gives the verified file. Errors carry no prefix of their own.
  Error InstallIndexFile(const Context& ctx, const std::filesystem::path& server_dir,
                         const ModpackIndexFile& file) const;
  // The checks InstallIndexFile makes before any request.
  Result<std::filesystem::path> CheckIndexFile(const std::filesystem::path& server_dir,
                                               const ModpackIndexFile& file) const;
  Error DownloadVerified(const Context& ctx, const std::string& url, const std::string& sha512,
                         const std::filesystem::path& dest, uint64_t cap, const std::string& label) const;

  // GET with the Modrinth User-Agent after the API allowlist check, status
  // 200, at most 8 MiB.
  Result<std::string> FetchJSON(const Context& ctx, const std::string& url) const;

 private:
  const net::Client& Http() const;
  const HostList& APIAllow() const;
  const HostList& DownloadAllow() const;
};

Result<ModrinthVersion> ParseModrinthVersion(std::string_view body);
Result<ModpackIndex> ParseModpackIndex(std::string_view body);

// The first .mrpack file (by name, any letter case) marked primary, else
// the first .mrpack file.
Result<ModrinthVersionFile> PrimaryMrpackFile(const ModrinthVersion& version);
// modrinth.index.json at the archive's root, at most 8 MiB.
Result<ModpackIndex> ReadModpackIndex(const std::filesystem::path& archive);
Result<ResolvedLoader> ResolveLoader(const std::map<std::string, std::string>& dependencies);
// "overrides/" then "server-overrides/" into `server_dir`; the number of
// files written.
Result<int64_t> ApplyOverrides(const std::filesystem::path& archive, const std::filesystem::path& server_dir);

}  // namespace hv::install
