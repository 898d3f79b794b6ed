// Managed Java runtimes: the newest Eclipse Temurin JRE of a Java major
// version, from the Adoptium API, one runtime directory per major version
// under the runtimes directory ("java-21"), replaced whenever the API names
// a newer release. A Java installed by the user is never used.
//
// The build for each platform asks for its own image: a Windows x64 zip
// holding bin\java.exe, or a Linux (x64 or aarch64) .tar.gz holding
// bin/java. The platform's words live in one place, temurin.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "net/http.h"

namespace hv::install {

inline constexpr char kAdoptiumBaseURL[] = "https://api.adoptium.net";
inline constexpr std::chrono::seconds kTemurinTimeout{600};

// What a runtime source names as the newest build of a major version.
struct RuntimeAsset {
  std::string release_name;  // identifies the installed runtime (".release")
  std::string download_url;
  std::string sha256;  // hex
  int64_t size = 0;    // 0 when the source gives none
};

class RuntimeSource {
 public:
  virtual ~RuntimeSource() = default;
  virtual Result<RuntimeAsset> LatestAsset(const Context& ctx, int64_t major) const = 0;
};

class TemurinClient {
 public:
  // The runtime download (and, in the default client, the source's query).
  std::shared_ptr<const net::Client> http;
  // Absent: the Adoptium API over HTTP.
  std::shared_ptr<const RuntimeSource> source;
  std::string runtimes_dir;

  // One client with a 600 s time limit shared by the Adoptium source and the
  // download.
  static TemurinClient Default(std::string runtimes_dir);

  // The path of the java program of the newest runtime of `major` (8, 17,
  // 21 or 25), downloading and unpacking it when the installed one is not
  // that release. The source is asked on every call.
  Result<std::filesystem::path> EnsureJava(const Context& ctx, int64_t major) const;

  // RuntimesDir/java-<major>.
  std::filesystem::path RuntimeDir(int64_t major) const;
  // The java program when `release` is what the directory's marker names
  // and the program is there.
  std::optional<std::filesystem::path> InstalledJava(const std::filesystem::path& dir,
                                                     std::string_view release) const;
  // The verified archive at `base` + the archive suffix (".zip" on Windows,
  // ".tar.gz" elsewhere); reused without a request when its digest matches.
  Result<std::filesystem::path> DownloadZip(const Context& ctx, const RuntimeAsset& asset,
                                            const std::filesystem::path& base) const;
  // The staged replacement of `dir` by the archive's tree, with the
  // ".release" marker. The archive is deleted whatever the outcome.
  Error ExtractRuntime(const std::filesystem::path& zip, const std::filesystem::path& dir,
                       const std::string& release) const;

 private:
  const net::Client& Http() const;
};

}  // namespace hv::install
