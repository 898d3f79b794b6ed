// Native server archives: a recipe-pinned archive (zip, tar.gz or tar.xz)
// from hosts the recipe allows, verified by SHA-256 (and size when given),
// unpacked, optionally narrowed to one sub-directory, and put in place as
// the whole server directory, with an install marker so that the same
// archive is never installed twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

inline constexpr std::chrono::seconds kNativeDownloadTimeout{900};
inline constexpr char kNativeInstallMarker[] = ".native-install";

// Every field comes from the recipe.
struct NativeAsset {
  std::string url;
  std::string sha256;          // required
  std::string archive_format;  // "zip", "tar.gz" or "tar.xz"
  std::string subdir;          // optional: the sub-directory that becomes the server directory
  HostList allowed_hosts;      // for the URL and every redirect; required
  int64_t size = 0;            // 0: not compared
};

class NativeDownloadClient {
 public:
  // Absent: a plain client with a 900 s time limit and the ordinary
  // redirect rule. NewNativeDownloadClient sets the recipe's rule.
  std::shared_ptr<const net::Client> http;

  // Replaces `serverDir` by the archive's tree unless the marker already
  // names the archive's SHA-256. Everything in the server directory is
  // replaced. `asset` may be null (refused).
  Error Install(const Context& ctx, const NativeAsset* asset, const std::filesystem::path& server_dir) const;

  // True when serverDir's marker names `sha256` (any letter case, white
  // space around it ignored).
  bool Installed(const std::filesystem::path& server_dir, std::string_view sha256) const;
  // The verified archive at `base` + ".archive"; reused without a request
  // when its digest matches.
  Result<std::filesystem::path> Download(const Context& ctx, const NativeAsset& asset,
                                         const std::filesystem::path& base) const;

 private:
  const net::Client& Http() const;
};

// A client whose requests give up after 900 s and which refuses, before
// following a redirect, a chain that already made 10 requests and any
// target outside a private copy of `allow`.
NativeDownloadClient NewNativeDownloadClient(const HostList& allow);

}  // namespace hv::install
