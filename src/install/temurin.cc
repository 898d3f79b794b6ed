/*
 * Keeps one Java runtime per major version under a runtimes directory and gives back the path of
 * its java program. EnsureJava asks the source for the latest release first, and returns the
 * installed copy if its .release marker names that same release. Otherwise it downloads the
 * archive against the listed checksum, replaces the directory through a staging step and looks
 * again. The marker is what links one call to the next, so it has to match the release name
 * exactly.
 */
#include "install/temurin.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/configured.h"
#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "core/strings.h"
#include "install/download.h"
#include "install/fsstage.h"
#include "install/internal/jsondoc.h"
#include "install/internal/temurin.h"

namespace hv::install {

namespace fs = std::filesystem;
namespace jsondoc = internal::jsondoc;
using internal::AdoptiumSource;
using internal::FindJavaExe;
using internal::PickAdoptiumAsset;
using jsondoc::Json;

namespace {

// The one place where the platforms differ: which image the Adoptium query
// asks for, how it is packed and where its java program sits.
#if defined(_WIN32)
constexpr char kAdoptiumOS[] = "windows";
constexpr char kAdoptiumArch[] = "x64";
constexpr char kArchiveFormat[] = "zip";
constexpr char kArchiveSuffix[] = ".zip";
constexpr char kJavaProgram[] = "java.exe";
// Used in error messages only; the path on disk is built from kJavaProgram.
constexpr char kJavaRelShown[] = "bin\\java.exe";
#else
constexpr char kAdoptiumOS[] = "linux";
#if defined(__aarch64__)
constexpr char kAdoptiumArch[] = "aarch64";
#else
// Chosen when the program is built, not from the machine it runs on: each build that is neither
// Windows nor aarch64 asks for x64.
constexpr char kAdoptiumArch[] = "x64";
#endif
// Names the unpacker, while the suffix names the file; the two must change together.
constexpr char kArchiveFormat[] = "tar.gz";
constexpr char kArchiveSuffix[] = ".tar.gz";
constexpr char kJavaProgram[] = "java";
constexpr char kJavaRelShown[] = "bin/java";
#endif
constexpr char kImageType[] = "jre";

// The error text in EnsureJava spells out the same four versions, so a new one has to be added in
// both places.
bool SupportedMajor(int64_t major) { return major == 8 || major == 17 || major == 21 || major == 25; }

}  // namespace

// --- Adoptium ----------------------------------------------------------------

Result<RuntimeAsset> internal::PickAdoptiumAsset(std::string_view body, int64_t major) {
  // The parsing sits in a lambda so that each early return inside it gets the same "parse adoptium
  // assets" prefix below.
  auto parsed = [&]() -> Result<std::vector<RuntimeAsset>> {
    HV_ASSIGN_OR_RETURN(Json doc, jsondoc::Parse(body));
    HV_TRY(jsondoc::ExpectArray(doc, "adoptium asset list"));
    std::vector<RuntimeAsset> out;
    // A document that gets past ExpectArray without being an array counts as an empty list, and
    // ends in the "has no ... asset" error rather than a parse error.
    if (!doc.is_array()) return out;
    for (const Json& rec : doc) {
      HV_TRY(jsondoc::ExpectObject(rec, "adoptium asset"));
      // Declared inside the loop so that nothing carries over from the record before. Without a
      // "binary" member, os stays empty and the platform test drops the record.
      std::string release, os, arch, image, link, checksum;
      int64_t size = 0;
      HV_TRY(jsondoc::ReadString(rec, "release_name", &release));
      if (const Json* binary = jsondoc::Member(rec, "binary")) {
        HV_TRY(jsondoc::ExpectObject(*binary, "field binary"));
        HV_TRY(jsondoc::ReadString(*binary, "os", &os));
        HV_TRY(jsondoc::ReadString(*binary, "architecture", &arch));
        HV_TRY(jsondoc::ReadString(*binary, "image_type", &image));
        if (const Json* pkg = jsondoc::Member(*binary, "package")) {
          HV_TRY(jsondoc::ExpectObject(*pkg, "field package"));
          std::string name;
          HV_TRY(jsondoc::ReadString(*pkg, "name", &name));
          HV_TRY(jsondoc::ReadString(*pkg, "link", &link));
          HV_TRY(jsondoc::ReadString(*pkg, "checksum", &checksum));
          HV_TRY(jsondoc::ReadInt(*pkg, "size", &size));
        }
      }
      // Records of other platforms and images are kept out here; the
      // checksum rule below applies to the first one that qualifies.
      if (os != kAdoptiumOS || arch != kAdoptiumArch || image != kImageType) continue;
      // A record without a name or link is passed over, but one without a checksum is kept. If
      // that one comes first, the pick fails below instead of moving on to a later record that has
      // a checksum.
      if (release.empty() || link.empty()) continue;
      out.push_back(RuntimeAsset{release, link, checksum, size});
    }
    return out;
  }();
  if (!parsed.ok()) return Wrap(parsed.error(), "install: parse adoptium assets: ");
  if (parsed->empty()) {
    return Errorf("install: adoptium has no {}/{} {} asset for java {}", kAdoptiumOS, kAdoptiumArch,
                  kImageType, major);
  }
  RuntimeAsset& first = parsed->front();
  if (first.sha256.empty()) {
    return Errorf("install: adoptium asset {} carries no sha256 checksum; refusing unverifiable download",
                  first.release_name);
  }
  // `first` is a reference into the local list, so without the move the strings would be copied.
  return std::move(first);
}

Result<RuntimeAsset> internal::AdoptiumSource::LatestAsset(const Context& ctx, int64_t major) const {
  // Trailing slashes are cut so that the path, which begins with its own slash, does not follow a
  // double one.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/v3/assets/latest/{}/hotspot?os={}&architecture={}&image_type={}",
                                      base, major, kAdoptiumOS, kAdoptiumArch, kImageType);
  // Built on the first call and shared by all later ones; it serves only when no client was given.
  static const net::Client kFallback(net::ClientOptions{.timeout = kTemurinTimeout});
  const net::Client& client = http ? *http : kFallback;
  auto resp = client.Get(ctx, url, {}, kModrinthDocumentCap);
  if (!resp.ok()) return Wrap(resp.error(), "install: adoptium assets query: ");
  if (resp->status != 200)
    return Errorf("install: adoptium assets query: unexpected status {}", resp->status);
  return PickAdoptiumAsset(resp->body, major);
}

// --- Runtimes ----------------------------------------------------------------

TemurinClient TemurinClient::Default(std::string runtimes_dir) {
  TemurinClient c;
  auto http = std::make_shared<net::Client>(net::ClientOptions{.timeout = kTemurinTimeout});
  c.http = http;
  // The source and the archive downloads share one HTTP client.
  c.source = std::make_shared<internal::AdoptiumSource>(http, kAdoptiumBaseURL);
  c.runtimes_dir = std::move(runtimes_dir);
  return c;
}

const net::Client& TemurinClient::Http() const {
  if (http) return *http;
  static const net::Client kFallback(net::ClientOptions{.timeout = kTemurinTimeout});
  return kFallback;
}

// Major 21 gives "java-21". Releases of the same major share that directory, so a new one takes
// the place of the old.
fs::path TemurinClient::RuntimeDir(int64_t major) const {
  return fs::path(runtimes_dir) / ("java-" + std::to_string(major));
}

// Looks for bin/java in `dir` itself, then exactly one level down, since an archive may wrap its
// files in a top directory. Nothing deeper is searched.
Result<fs::path> internal::FindJavaExe(const fs::path& dir) {
  const fs::path rel = fs::path("bin") / kJavaProgram;
  if (IsFile(dir / rel)) return dir / rel;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("open " + dir.string() + ": " + ec.message());
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Entries are taken as listed: a link to a directory is not one.
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec))) subdirs.push_back(it->path());
  }
  // A listing that breaks off ends the loop just as a complete one does; only `ec` tells them
  // apart.
  if (ec) return Error("readdir " + dir.string() + ": " + ec.message());
  // Directory order is unspecified, so sorting makes the choice repeatable. It compares text, not
  // versions: "jdk-21.0.10" comes before "jdk-21.0.9".
  std::sort(subdirs.begin(), subdirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& sub : subdirs) {
    if (IsFile(sub / rel)) return sub / rel;
  }
  return Errorf("install: no {} under {}", kJavaRelShown, dir.string());
}

// Needs both a matching marker and a java program. Whatever is missing or unreadable gives
// nullopt, which EnsureJava takes as a reason to install and not as an error.
std::optional<fs::path> TemurinClient::InstalledJava(const fs::path& dir, std::string_view release) const {
  auto marker = ReadFile(dir / ".release");
  // Tests for equality, not for newer or older, so any other release name leads to a new install.
  // Stripping lets the marker end in a newline.
  if (!marker.ok() || StripAsciiWhitespace(*marker) != release) return std::nullopt;
  auto java = FindJavaExe(dir);
  if (!java.ok()) return std::nullopt;
  return std::move(java).value();
}

Result<fs::path> TemurinClient::DownloadZip(const Context& ctx, const RuntimeAsset& asset,
                                            const fs::path& base) const {
  const fs::path archive = WithSuffix(base, kArchiveSuffix);
  // The archive's directory is the runtimes directory, created first.
  auto r = VerifiedDownload(ctx, Http(), asset.download_url, archive,
                            RuntimeZipDownload(asset.release_name, asset.sha256, asset.size));
  if (!r.ok()) return r.error();
  return archive;
}

// Despite its name, `zip` is a tar.gz except on Windows; kArchiveFormat tells the stage which. The
// release is passed along because InstalledJava expects it in the marker afterwards.
Error TemurinClient::ExtractRuntime(const fs::path& zip, const fs::path& dir,
                                    const std::string& release) const {
  return StagedReplace(RuntimeStage(zip, dir, release, kArchiveFormat));
}

Result<fs::path> TemurinClient::EnsureJava(const Context& ctx, int64_t major) const {
  if (!SupportedMajor(major))
    return Errorf("install: ensure_runtime supports java major 8|17|21|25, got {}", major);
  // `http` may be null here; LatestAsset then uses its own fallback client.
  auto source = ConfiguredOr(
      this->source, [&] { return std::make_shared<internal::AdoptiumSource>(http, kAdoptiumBaseURL); });
  // Asked on each call, even with a runtime in place, because only the answer tells whether that
  // one is current. A failed query therefore fails the call.
  HV_ASSIGN_OR_RETURN(RuntimeAsset asset, source->LatestAsset(ctx, major));

  const fs::path dir = RuntimeDir(major);
  if (auto java = InstalledJava(dir, asset.release_name)) return *java;

  HV_ASSIGN_OR_RETURN(fs::path archive, DownloadZip(ctx, asset, WithSuffix(dir, ".download")));
  // The archive is deleted by the staged replacement, whatever its outcome.
  HV_TRY(ExtractRuntime(archive, dir, asset.release_name));
  // The same test that the next call will make: if it failed unnoticed here, each later call would
  // download the archive again.
  if (auto java = InstalledJava(dir, asset.release_name)) return *java;
  return Errorf("install: runtime {} extracted but {} not found under {}", asset.release_name, kJavaRelShown,
                dir.string());
}

}  // namespace hv::install
