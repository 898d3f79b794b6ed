#include "install/native.h"

#include <system_error>

#include "core/file.h"
#include "core/format.h"
#include "core/strings.h"
#include "install/download.h"
#include "install/fsstage.h"
#include "install/paths.h"

namespace hv::install {

namespace fs = std::filesystem;

NativeDownloadClient NewNativeDownloadClient(const HostList& allow) {
  NativeDownloadClient c;
  c.HTTP = std::make_shared<net::Client>(
      net::ClientOptions{.timeout = kNativeDownloadTimeout, .check_redirect = nativeRedirectRule(allow)});
  return c;
}

const net::Client& NativeDownloadClient::http() const {
  if (HTTP) return *HTTP;
  static const net::Client fallback(net::ClientOptions{.timeout = kNativeDownloadTimeout});
  return fallback;
}

bool NativeDownloadClient::installed(const fs::path& serverDir, std::string_view sha256) const {
  auto marker = read_file(serverDir / kNativeInstallMarker);
  if (!marker.ok()) return false;
  return EqualsIgnoreCase(StripAsciiWhitespace(*marker), sha256);
}

Result<fs::path> NativeDownloadClient::download(const Context& ctx, const NativeAsset& asset,
                                                const fs::path& base) const {
  const fs::path archive = withSuffix(base, ".archive");
  auto r = verifiedDownload(ctx, http(), asset.URL, archive,
                            nativeArchiveDownload(asset.URL, asset.SHA256, asset.Size));
  if (!r.ok()) return r.error();
  return archive;
}

Error NativeDownloadClient::Install(const Context& ctx, const NativeAsset* asset,
                                    const fs::path& serverDir) const {
  // Everything the recipe's words alone decide is refused before the
  // network or the disk is touched.
  if (asset == nullptr) return Error("install: native_download: nil asset");
  if (asset->URL.empty()) return Error("install: native_download: empty url");
  if (asset->SHA256.empty()) {
    return Error("install: native_download: asset " + quote(asset->URL) +
                 " has no sha256; refusing unverifiable download");
  }
  const std::string& format = asset->ArchiveFormat;
  if (format != "zip" && format != "tar.gz" && format != "tar.xz") {
    return Error("install: native_download: unsupported archive_format " + quote(format) +
                 " (zip|tar.gz|tar.xz)");
  }
  if (asset->AllowedHosts.empty()) {
    return Error("install: native_download: empty host allowlist; refusing " + quote(asset->URL));
  }
  auto url = net::parse_url(asset->URL);
  if (!url.ok()) return wrap(url.error(), "install: native_download: bad url " + quote(asset->URL) + ": ");
  HV_TRY(checkAllowedHost(&*url, asset->AllowedHosts));
  const fs::path staging = withSuffix(serverDir, ".staging");
  if (!asset->Subdir.empty()) {
    // The same rule the staged replacement applies after extraction, asked
    // first so that a sub-directory that could never be installed costs
    // no download.
    if (auto sub = secureSubdir(staging, asset->Subdir); !sub.ok()) {
      return wrap(sub.error(), "install: native_download: ");
    }
  }

  if (Error e = make_dirs(serverDir)) return wrap(e, "install: native_download: create server dir: ");
  if (installed(serverDir, asset->SHA256)) return {};

  HV_ASSIGN_OR_RETURN(fs::path archive, download(ctx, *asset, withSuffix(serverDir, ".download")));
  // The staged replacement deletes the archive whatever its outcome.
  return stagedReplace(
      nativeInstallStage(archive, asset->ArchiveFormat, serverDir, asset->Subdir, asset->SHA256, asset->URL));
}

}  // namespace hv::install
