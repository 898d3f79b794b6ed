// The background update checker: fetches the release manifest at a jittered
// interval, decides whether this device should update, downloads the
// offered package with size and SHA-256 checks and announces a verified,
// ready-to-run offer once per version. Nothing is ever installed here: the
// service hands the package to the installer when the user asks
// (platform::LaunchInstaller), after VerifyFile has checked it once more.
//
//   update::Checker checker({.running_version = "1.2.0", .device_id = ..., .on_available = ...});
//   std::jthread loop([&](std::stop_token st) {
//     auto [ctx, cancel] = Context().WithStopToken(st);
//     checker.Run(ctx);
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "net/http.h"
#include "update/decide.h"
#include "update/internal/limits.h"
#include "update/manifest.h"

namespace hv::update {

// At most this much of a manifest is accepted (1 MiB).
inline constexpr uint64_t kManifestCap = uint64_t{1} << 20;
// At most this much of a package is accepted (1 GiB).
inline constexpr uint64_t kPackageCap = uint64_t{1} << 30;
// The manifest fetch ends after this, whatever the client's own limit.
inline constexpr std::chrono::seconds kManifestTimeout{30};
// The whole-request limit of the checker's HTTP client by default.
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{300};

inline constexpr std::chrono::seconds kDefaultInitialDelay{30};
inline constexpr std::chrono::hours kDefaultInterval{6};
inline constexpr std::chrono::minutes kDefaultJitter{15};

// Names the manifest URL when the configuration does not.
inline constexpr char kManifestURLEnv[] = "HALVORN_UPDATE_MANIFEST_URL";
// The service's download host.
inline constexpr std::string_view kDownloadHost = "https://downloads.halvorn.com";

// The service's default manifest URL: the download host and this platform's
// manifest path.
std::string DefaultManifestURL();

// A verified offer: its package is on disk with the manifest's digest.
struct Available {
  std::string version;  // the release's version, as the manifest writes it
  std::string notes_url;
  bool forced = false;
  Reason reason = Reason::kRollout;
  std::filesystem::path package_path;  // the verified package ("MSIPath")
  std::string sha256;                  // the manifest's hex digest
};

// What the page sees of an offer: {"version", "notesUrl", "forced"}.
struct UpdateInfo {
  std::string version;
  std::string notes_url;
  bool forced = false;
};
UpdateInfo ToUpdateInfo(const Available& offer);
nlohmann::ordered_json ToJson(const UpdateInfo& info);

// Waits `d` or until the context ends; the error is the context's.
using SleepFunc = std::function<Error(const Context& ctx, std::chrono::nanoseconds d)>;
// A uniformly random integer in [0, n), n > 0.
using RandomFunc = std::function<int64_t(int64_t n)>;

struct CheckerConfig {
  // Default: $HALVORN_UPDATE_MANIFEST_URL, else DefaultManifestURL(). Must
  // be https (http only to a loopback address).
  std::string manifest_url{};
  Channel channel{};  // default "stable"
  std::string running_version{};
  // The id the rollout bucket is computed from; absent or empty: every
  // check is skipped.
  std::function<std::string()> device_id{};
  // Default: platform::DefaultUpdateDir() (<data dir>/updates on Linux).
  std::filesystem::path download_dir{};
  // Called on the checker's thread with each newly verified version; absent:
  // offers are kept but not announced.
  std::function<void(const Available&)> on_available{};
  // How requests reach the network (default net::DefaultTransport()) and
  // the whole-request limit of each (default 300 s). The checker adds its
  // own User-Agent and its own redirect rule: https targets only, at most
  // 10 requests.
  std::shared_ptr<net::Transport> transport{};
  std::chrono::milliseconds http_timeout{0};
  std::optional<log::Logger> logger{};        // default: the process-wide logger
  std::chrono::nanoseconds initial_delay{0};  // default 30 s
  std::chrono::nanoseconds interval{0};       // default 6 h
  std::chrono::nanoseconds jitter{0};         // default 15 min; negative: none
  // Replaceable so that tests drive the loop without waiting. Defaults:
  // Context::sleep_for, and a pseudo-random source seeded with the time.
  SleepFunc sleep{};
  RandomFunc random{};
};

class Checker {
 public:
  // The configuration with its defaults applied ("NewChecker").
  explicit Checker(CheckerConfig config);

  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Waits initial_delay plus a random part in [0, jitter), checks, then
  // waits interval plus a new random part, and so on until `ctx` ends.
  void Run(const Context& ctx);

  // One check; true when a verified offer exists after it. Failures end the
  // check quietly (debug log) and leave the previous offer in place. Checks
  // never overlap.
  bool CheckNow(const Context& ctx);

  // A copy of the last verified offer.
  std::optional<Available> Latest() const;

  // Forgets an offer whose package failed its last verification: it is no
  // longer the latest, and the next check that downloads and verifies that
  // version again announces it again.
  void Discard(std::string_view version);

  const CheckerConfig& config() const { return cfg_; }

 private:
  Result<Manifest> FetchManifest(const Context& ctx) const;
  Result<std::filesystem::path> DownloadPackage(const Context& ctx, const Release& release) const;
  std::chrono::nanoseconds RandomPart();

  friend void internal::SetPackageCap(Checker& checker, uint64_t cap);

  CheckerConfig cfg_;
  net::Client http_;
  uint64_t package_cap_ = kPackageCap;
  log::Logger log_;

  std::mutex check_mu_;  // one check at a time
  std::mutex rng_mu_;
  mutable std::mutex mu_;  // guards notified_ and latest_
  std::string notified_;   // the last version announced
  std::optional<Available> latest_;
};

// Whether the file's SHA-256 equals `expected` (hex, any letter case). The
// file is opened without following a symbolic link; an error when it cannot
// be opened or read, "file not found" included.
Result<bool> FileMatchesSHA256(const std::filesystem::path& path, std::string_view expected);

// The check of a staged package right before it is handed over:
// "update: verify <path>: <cause>" when it cannot be read,
// "update: <path> no longer matches the manifest sha256" when it changed.
Error VerifyFile(const std::filesystem::path& path, std::string_view expected);

// The id a device is bucketed by: the stored device id when there is one,
// else "unlinked:" and the host name ("unknown" when it is empty).
std::string BucketDeviceID(std::string_view stored_device_id, std::string_view host_name);

}  // namespace hv::update
