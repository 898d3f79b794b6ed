// The release manifest the service publishes for self-update, and the
// version syntax and order it is read with. Nothing here touches the
// network or logs: every problem is an error value.
//
//   auto m = update::ParseManifest(bytes);      // validated, or an error
//   auto v = update::ParseSemver("v1.2.3-rc.1");
//   update::CompareSemver(*a, *b);              // -1, 0 or 1
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace hv::update {

// A release channel name. The manifest may only name the valid ones; the
// agent's own setting is not checked (a channel the manifest lacks simply
// never updates).
using Channel = std::string;

inline constexpr std::string_view kChannelStable = "stable";
inline constexpr std::string_view kChannelBeta = "beta";
inline constexpr std::string_view kChannelCanary = "canary";

// "stable", "beta" or "canary".
bool ValidChannel(std::string_view channel);

// One channel's current release.
struct Release {
  std::string version;                        // a valid version
  std::string sha256;                         // 64 lower-case hex characters: the installer package's digest
  std::string url;                            // https (http only to a loopback address): where the package is
  int64_t size = 0;                           // bytes; 0 = unknown
  int64_t rollout_pct = 0;                    // 0..100
  std::string min_version;                    // optional: running versions below are forced to update
  std::vector<std::string> blocked_versions;  // optional: running versions that are forced off
  std::string notes_url;                      // optional, not validated

  // The first failure, in the order: version, sha256, url, size,
  // rollout_pct, min_version, blocked_versions.
  Error Validate() const;
};

// The whole document.
struct Manifest {
  int64_t schema_version = 0;  // must be 1
  std::map<std::string, Release> channels;
  std::string sig;  // kept, not checked

  Error Validate() const;
};

inline constexpr int64_t kSchemaVersion = 1;

// Decodes and validates a manifest. The JSON is read leniently: a leading
// UTF-8 byte order mark is skipped, unknown keys are ignored and key names
// match without regard to letter case (a later duplicate wins). Errors:
// "update: bad manifest JSON: <cause>", or Validate's.
Result<Manifest> ParseManifest(std::string_view bytes);

// A parsed version: MAJOR.MINOR.PATCH and the pre-release identifiers.
struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty for a release

  // "MAJOR.MINOR.PATCH[-pre.release]": the version without its "v" and
  // build metadata. Made only of digits, letters, "-" and ".", so it is safe
  // in a file name.
  std::string Canonical() const;
};

// Semantic versioning with these specifics: one leading "v" is dropped;
// build metadata ("+..." to the end) is dropped after its identifiers are
// checked; pre-release identifiers may have leading zeros. Every pre-release
// and build identifier is one or more of [0-9A-Za-z-]. Errors (the whole
// input quoted):
//   "invalid semver %q (empty prerelease identifier)"
//   "invalid semver %q (bad prerelease identifier %q)"
//   "invalid semver %q (empty build identifier)"
//   "invalid semver %q (bad build identifier %q)"
//   "invalid semver %q (want MAJOR.MINOR.PATCH)"
//   "invalid semver %q (bad number %q)"
Result<Semver> ParseSemver(std::string_view text);

// Semantic versioning 2.0.0 precedence: -1, 0 or 1.
int CompareSemver(const Semver& a, const Semver& b);

// Whether a package or manifest URL may be fetched: an absolute URL with a
// host and the scheme https, or http to a loopback address (127.0.0.0/8,
// ::1, localhost), for development.
bool AllowedFetchURL(std::string_view url);

// Whether a release's notes URL may be opened in the browser: an absolute
// https URL with a host (the manifest does not validate it).
bool OpenableNotesURL(std::string_view url);

}  // namespace hv::update
