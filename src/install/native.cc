/*
 * Installs a pinned archive as the whole server directory. Install first refuses whatever the
 * asset alone shows to be unusable, then returns early if the marker already names the digest, and
 * otherwise passes the archive from Download to StagedReplace. The archive and the staging tree
 * get paths made by appending suffixes to server_dir, so they lie beside the directory being
 * replaced and not inside it.
 */
#include "install/native.h"

#include <system_error>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"
#include "install/download.h"
#include "install/fsstage.h"

namespace hv::install {

namespace fs = std::filesystem;

NativeDownloadClient NewNativeDownloadClient(const HostList& allow) {
  NativeDownloadClient c;
  // Install checks only the asset's own URL. Later hops are judged by the redirect rule bound
  // here, so `allow` has to name the same hosts as the asset's allowed_hosts for both checks to
  // agree.
  c.http = std::make_shared<net::Client>(
      net::ClientOptions{.timeout = kNativeDownloadTimeout, .check_redirect = NativeRedirectRule(allow)});
  return c;
}

const net::Client& NativeDownloadClient::Http() const {
  if (http) return *http;
  static const net::Client kFallback(net::ClientOptions{.timeout = kNativeDownloadTimeout});
  return kFallback;
}

bool NativeDownloadClient::Installed(const fs::path& server_dir, std::string_view sha256) const {
  auto marker = ReadFile(server_dir / kNativeInstallMarker);
  // No readable marker means not installed, so Install goes on to a full installation rather than
  // failing.
  if (!marker.ok()) return false;
  return EqualsIgnoreCase(StripAsciiWhitespace(*marker), sha256);
}

Result<fs::path> NativeDownloadClient::Download(const Context& ctx, const NativeAsset& asset,
                                                const fs::path& base) const {
  // With the base "srv.download" the file is "srv.download.archive".
  const fs::path archive = WithSuffix(base, ".archive");
  auto r = VerifiedDownload(ctx, Http(), asset.url, archive,
                            NativeArchiveDownload(asset.url, asset.sha256, asset.size));
  if (!r.ok()) return r.error();
  return archive;
}

Error NativeDownloadClient::Install(const Context& ctx, const NativeAsset* asset,
                                    const fs::path& server_dir) const {
  // Everything the recipe's words alone decide is refused before the
  // network or the disk is touched.
  if (asset == nullptr) return Error("install: native_download: nil asset");
  if (asset->url.empty()) return Error("install: native_download: empty url");
  if (asset->sha256.empty()) {
    return Error("install: native_download: asset " + Quote(asset->url) +
                 " has no sha256; refusing unverifiable download");
  }
  const std::string& format = asset->archive_format;
  if (format != "zip" && format != "tar.gz" && format != "tar.xz") {
    return Error("install: native_download: unsupported archive_format " + Quote(format) +
                 " (zip|tar.gz|tar.xz)");
  }
  if (asset->allowed_hosts.empty()) {
    return Error("install: native_download: empty host allowlist; refusing " + Quote(asset->url));
  }
  auto url = net::ParseUrl(asset->url);
  if (!url.ok()) return Wrap(url.error(), "install: native_download: bad url " + Quote(asset->url) + ": ");
  HV_TRY(CheckAllowedHost(&*url, asset->allowed_hosts));
  // Only a path is formed for the check below; nothing is created yet.
  const fs::path staging = WithSuffix(server_dir, ".staging");
  if (!asset->subdir.empty()) {
    // The same rule the staged replacement applies after extraction, asked
    // first so that a sub-directory that could never be installed costs
    // no download.
    if (auto sub = SecureSubdir(staging, asset->subdir); !sub.ok()) {
      return Wrap(sub.error(), "install: native_download: ");
    }
  }

  if (Error e = MakeDirs(server_dir)) return Wrap(e, "install: native_download: create server dir: ");
  // The marker is asked after the checks, so a malformed asset is refused even when its digest is
  // already installed. The empty Error means success.
  if (Installed(server_dir, asset->sha256)) return {};

  HV_ASSIGN_OR_RETURN(fs::path archive, Download(ctx, *asset, WithSuffix(server_dir, ".download")));
  // The staged replacement deletes the archive whatever its outcome.
  return StagedReplace(NativeInstallStage(archive, asset->archive_format, server_dir, asset->subdir,
                                          asset->sha256, asset->url));
}

}  // namespace hv::install
