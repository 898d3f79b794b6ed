// Bounded fetches of API documents and verified downloads.
//
// A verified download streams the body once, into a partial file beside the
// final one and through its digest at the same time, checks what the
// source published (size, digest, a well-formed archive) and only then
// renames the partial file over the final name. After a failure no partial
// file remains and an earlier final file is untouched. The installers
// differ only in their checks and words: each has a DownloadVariant below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/result.h"
#include "install/hosts.h"
#include "net/http.h"

namespace hv::install {

// Caps on what is read from the network (bytes).
inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kMojangDocumentCap = 64 * kMiB;       // version manifest and documents
inline constexpr uint64_t kPaperFabricDocumentCap = 16 * kMiB;  // Paper and Fabric API documents
inline constexpr uint64_t kModrinthDocumentCap =
    8 * kMiB;  // Modrinth version, Adoptium assets, modpack index
inline constexpr uint64_t kFabricLauncherCap = 64 * kMiB;
inline constexpr uint64_t kSteamBootstrapCap = 64 * kMiB;
inline constexpr uint64_t kModpackArchiveCap = 256 * kMiB;
inline constexpr uint64_t kModpackFileCap = 512 * kMiB;
inline constexpr uint64_t kNativeDownloadCap = 1024 * kMiB;
inline constexpr uint64_t kOverrideEntryCap = 512 * kMiB;

// GET `url` (with `headers`), status exactly 200 ("unexpected status %d for
// %s", no prefix), at most `cap` bytes of the body. A transport error is
// returned unchanged. Host checks are the caller's, before this call.
Result<std::string> FetchJson(const Context& ctx, const net::Client& http, const std::string& url,
                              uint64_t cap, const net::Headers& headers = {});

// True when the file exists and its digest equals `expected` (hex, any
// letter case); an error when it cannot be opened or read. An empty
// `expected` never matches.
Result<bool> FileMatchesDigest(const std::filesystem::path& path, DigestAlgo algo, std::string_view expected);
Result<bool> FileMatchesSha1(const std::filesystem::path& path, std::string_view expected);
Result<bool> FileMatchesSha256(const std::filesystem::path& path, std::string_view expected);
Result<bool> FileMatchesSha512(const std::filesystem::path& path, std::string_view expected);

// How each failure of a download reads. Members a variant never reaches may
// stay empty.
struct DownloadWords {
  std::function<Error()> no_digest;                 // refused before anything: no expected digest
  std::function<Error(const Error&)> early_dir;     // creating the directory before the request
  std::function<Error(const Error&)> transport;     // the request, or a read or write while streaming
  std::function<Error(int status)> status;          // a status other than 200
  std::function<Error(const Error&)> target_dir;    // creating the directory after the status check
  std::function<Error(const Error&)> partial;       // creating the partial file
  std::function<Error(uint64_t cap)> cap_exceeded;  // more than the cap, where that is an error
  std::function<Error(uint64_t got, int64_t want)> size;
  std::function<Error()> empty;  // nothing received, where that is refused
  std::function<Error(const std::string& got, const std::string& want)> digest;
  std::function<Error(const Error&)> close;     // closing the partial file
  std::function<Error(const Error&)> extra;     // the further check of the closed file
  std::function<Error(const Error&)> finalize;  // renaming it over the final name
};

struct DownloadVariant {
  std::optional<DigestAlgo> digest;  // hash the body and compare with expected_digest
  std::string expected_digest;
  bool require_digest = false;      // an empty expected digest is refused before anything
  bool dir_before_request = false;  // create the final file's directory first (else after the status)
  bool reuse = false;               // an existing final file with the expected digest is kept
  std::optional<uint64_t> cap;      // read at most this much of the body
  bool cap_is_error = false;        // more than `cap` fails instead of being cut
  int64_t size = 0;                 // expected size; 0 or less: not compared
  bool refuse_empty = false;
  std::function<Error(const std::filesystem::path& partial)> extra_check;
  net::Headers headers;  // sent with the request (PaperMC wants its User-Agent)
  DownloadWords words;
};

// How far one verified download has come.
struct DownloadProgress {
  std::string name;       // the file as published (the URL's last element), else its destination's name
  uint64_t done = 0;      // bytes received so far
  uint64_t total = 0;     // bytes expected (published size, else Content-Length); 0 when unknown
  bool finished = false;  // the last report of this download, whatever its outcome
};
using DownloadProgressFunc = std::function<void(const DownloadProgress&)>;

// While it lives, every verified download made on this thread reports to
// `fn`: once when the answer's body begins (done 0), after each piece of
// the body, and once at its end (finished). A file reused without a fetch
// reports nothing. Scopes nest; the innermost one is told.
class DownloadProgressScope {
 public:
  explicit DownloadProgressScope(DownloadProgressFunc fn);
  ~DownloadProgressScope();
  DownloadProgressScope(const DownloadProgressScope&) = delete;
  DownloadProgressScope& operator=(const DownloadProgressScope&) = delete;

 private:
  DownloadProgressFunc fn_;
  const DownloadProgressFunc* outer_;
};

struct DownloadResult {
  bool reused = false;  // the final file was already verified; nothing was fetched
  uint64_t bytes = 0;   // bytes received
  std::string digest;   // lower-case hex of what was received (or of the reused file)
};

// The verified download of `url` to `dest` under variant `v`. The caller
// runs its host check first.
Result<DownloadResult> VerifiedDownload(const Context& ctx, const net::Client& http, const std::string& url,
                                        const std::filesystem::path& dest, const DownloadVariant& v);

// --- The installers' variants ----------------------------------------------

// Mojang server jar: SHA-1 and size from the version document, reused when verified.
DownloadVariant ServerJarDownload(std::string sha1, int64_t size);
// Paper jar: SHA-256 from the build record (required), reused when verified.
DownloadVariant PaperJarDownload(std::string sha256);
// Fabric launcher: no digest, at most 64 MiB, not empty, a valid zip.
DownloadVariant FabricLauncherDownload();
// Modrinth pack or pack file: SHA-512 (required), cap given by the caller,
// `label` names it in messages ("mrpack", "modpack file").
DownloadVariant ModrinthDownload(std::string label, std::string sha512, uint64_t cap);
// Java runtime zip: SHA-256 (required) and size from the asset list; the
// runtimes directory (the destination's directory) is created first.
DownloadVariant RuntimeZipDownload(std::string release, std::string sha256, int64_t size);
// Native archive: SHA-256 (required) and size from the recipe, 1 GiB cap
// (exceeding it is an error); the download directory is created first.
DownloadVariant NativeArchiveDownload(std::string url, std::string sha256, int64_t size);
// SteamCMD bootstrap: no digest, at most 64 MiB; its directory is created first.
DownloadVariant SteamBootstrapDownload();

// The redirect rule of native downloads: at most 10 requests ("install:
// native_download: too many redirects"), every target on a private copy of
// `allow` (CheckAllowedHost).
net::RedirectHook NativeRedirectRule(HostList allow);

}  // namespace hv::install
