// The Adoptium source and the runtime lookups behind TemurinClient, exposed
// for the module's tests and for tests that point an install at a fake
// Adoptium.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "install/temurin.h"
#include "net/http.h"

namespace hv::install::internal {

// The Adoptium API: GET <base>/v3/assets/latest/<major>/hotspot with this
// platform's os, architecture and image type; the first matching JRE
// record with a release name and a link wins.
class AdoptiumSource : public RuntimeSource {
 public:
  AdoptiumSource(std::shared_ptr<const net::Client> http, std::string base_url)
      : http(std::move(http)), base_url(std::move(base_url)) {}

  Result<RuntimeAsset> LatestAsset(const Context& ctx, int64_t major) const override;

  std::shared_ptr<const net::Client> http;
  std::string base_url;
};

// Parses the asset list of the Adoptium query and picks this platform's JRE.
Result<RuntimeAsset> PickAdoptiumAsset(std::string_view body, int64_t major);

// The java program in `dir`: bin/java (bin\java.exe on Windows) directly in
// it, or in the first sub-directory, in name order, that holds one. Nothing
// deeper is searched.
Result<std::filesystem::path> FindJavaExe(const std::filesystem::path& dir);

}  // namespace hv::install::internal
