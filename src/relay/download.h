// The pinned frp release: where it comes from, how it is verified, and the
// relay client program extracted from it into the tools directory.
//
// The archive is downloaded once, checked against the SHA-256 pinned into
// the build, and kept; the client is extracted from it with its own SHA-256
// recorded beside it ("<client>.sha256"), and a client that no longer
// matches its record is extracted again from the verified archive. A build
// without a pinned digest refuses to download: the agent never runs a client
// whose provenance it cannot check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "net/http.h"

namespace hv::relay {

enum class ArchiveKind { kZip, kTarGz };

struct FrpRelease {
  std::string version;       // "0.69.1"
  std::string base_url;      // the release-download base URL
  std::string archive_name;  // "frp_0.69.1_linux_amd64.tar.gz"
  ArchiveKind kind = ArchiveKind::kTarGz;
  std::string sha256;          // pinned digest of the archive; empty: no download
  std::string member;          // "frpc" ("frpc.exe"), matched by base name anywhere
  std::string installed_name;  // "frpc-0.69.1" ("frpc-0.69.1.exe")
  int64_t member_cap = int64_t{256} << 20;
  uint64_t download_cap = uint64_t{64} << 20;
  std::chrono::milliseconds timeout = std::chrono::minutes(5);  // the whole download request

  // base_url + "/v" + version + "/" + archive_name.
  std::string DownloadUrl() const;
};

// This build's release: frp 0.69.1 for the platform it was built for, with
// the base URL and digest of the build settings (HV_FRP_BASE_URL,
// HV_FRP_SHA256_*).
FrpRelease PinnedFrpRelease();

// The path of the verified client in `tools_dir`, downloading the archive
// and extracting the client when needed. `transport` null: the default one.
Result<std::filesystem::path> EnsureFrpc(const Context& ctx, const std::filesystem::path& tools_dir,
                                         const FrpRelease& release,
                                         std::shared_ptr<net::Transport> transport = nullptr);

namespace internal {

// The archive in `tools_dir` with the pinned digest, downloaded when missing
// or different.
Result<std::filesystem::path> EnsureFrpArchive(const Context& ctx, const std::filesystem::path& tools_dir,
                                               const FrpRelease& release, const net::Client& http);

// Extracts the release's member from `archive` to `target` (whole or not at
// all, mode 0755) and records its digest beside it.
Error ExtractMember(const std::filesystem::path& archive, const FrpRelease& release,
                    const std::filesystem::path& target);

// "<target>.sha256": the recorded digest of an extracted client.
std::filesystem::path DigestRecordPath(const std::filesystem::path& target);

// True when `target` is a non-empty regular file whose digest equals its
// record.
bool ClientMatchesRecord(const std::filesystem::path& target);

// Before each start: the client in `tools_dir` matches its record, or is
// extracted again from an archive that matches the pin (no download).
Error VerifyOrRestoreClient(const std::filesystem::path& tools_dir, const FrpRelease& release);

}  // namespace internal
}  // namespace hv::relay
