// The desktop settings: the keys the desktop service reads and writes in the
// agent's configuration file (config.json in the data directory). The whole
// top-level object is kept, so keys that belong to others (the entry's
// gateway_addr, keys of later versions) survive every rewrite.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"

namespace hv::settings {

// The data directory and the configuration file in it (platform rules).
std::filesystem::path DefaultDataDir();
std::filesystem::path DefaultUIConfigPath();

// The settings object (the desktop service's uiConfig). Safe for concurrent
// use: one lock serialises every read and the whole write-out of Set.
class UiConfig {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Reads the file once (loadUIConfig). A missing file, one that exists but
  // cannot be read (permissions, another program holding it, a directory in
  // its place) and one that is not a JSON object all give an empty map and
  // no error. An unreadable or unparsed file's content is not lost: the first
  // Set moves it aside as "<name>.bad-<UTC time>" (logging one warning that
  // says why) before writing anew, so the rewrite, which holds only the keys
  // set since, never replaces it. `now` stamps that name (the system clock
  // unless a test gives its own).
  explicit UiConfig(std::filesystem::path path, log::Logger logger = log::Logger(), Clock now = {});

  UiConfig(const UiConfig&) = delete;
  UiConfig& operator=(const UiConfig&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Typed reads: the stored value when it has the type (and, for a text, is
  // not empty); the default otherwise.
  std::string Str(std::string_view key, std::string_view fallback) const;
  double Num(std::string_view key, double fallback) const;
  bool Boolean(std::string_view key, bool fallback) const;

  // Copies the members of `patch` (a JSON object) into the map and rewrites
  // the file: all keys in ascending order, two-space indentation, whole
  // numbers without a fraction, no line feed at the end. The map keeps the
  // patched values even when writing fails.
  Error Set(const nlohmann::json& patch);

  // The keys with their defaults under the data directory.
  std::string ServersDir() const;
  std::string RuntimesDir() const;
  std::string CacheDir() const;
  std::string BackupsDir() const;
  // The link service's keys, with the build's deployment values as their
  // defaults (deployment.h).
  std::string APIBaseURL() const;
  std::string DeviceLinkFnURL() const;
  std::string DeviceLinkAnonKey() const;
  std::string LinkPageURL() const;

  // A copy of the whole map.
  nlohmann::json Raw() const;

 private:
  Error MoveAsideLocked();

  std::filesystem::path path_;
  log::Logger logger_;
  Clock now_;
  mutable std::mutex mu_;
  nlohmann::json raw_;  // guarded by mu_; always an object
  // Guarded by mu_: the file on disk was not taken into raw_, and why; the
  // first Set moves it aside. kTaken once it has been (or when it was read).
  enum class OnDisk { kTaken, kUnreadable, kUnparsed } on_disk_ = OnDisk::kTaken;
  Error read_error_;  // guarded by mu_; why it could not be read
};

// The agent's own watch over its server: the hang watchdog, the backup and
// restart schedules and backup retention. File keys (page keys in the
// brackets): hang_timeout_s (hangTimeoutS; 0 turns the watchdog off),
// backup_every_h (backupEveryHours; 0: no scheduled backups), backup_keep_all_h
// (backupKeepAllHours), backup_keep_daily_d (backupKeepDailyDays),
// backup_keep_weekly_w (backupKeepWeeklyWeeks), backup_min_free_gb
// (backupMinFreeGb), restart_daily_at (restartDailyAt: "HH:MM" local time,
// empty: no daily restart), restart_max_defer_min (restartMaxDeferMin).
struct WatchSettings {
  double hang_timeout_s = 90;
  double backup_every_h = 0;
  double backup_keep_all_h = 24;
  double backup_keep_daily_d = 7;   // a whole number
  double backup_keep_weekly_w = 4;  // a whole number
  double backup_min_free_gb = 2;
  std::string restart_daily_at;
  double restart_max_defer_min = 60;
  bool operator==(const WatchSettings&) const = default;
};

// The watch settings with their defaults (a value of the wrong type, out of
// range or, for restart_daily_at, not "HH:MM" counts as missing).
WatchSettings ReadWatchSettings(const UiConfig& config);
// Minutes after local midnight of an "HH:MM" text (00:00 to 23:59); none
// for anything else.
std::optional<int> ParseDailyTime(std::string_view hhmm);

// The page's view of the settings (GetSettings).
struct AccountInfo {
  std::string email;
  std::string initials;

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct AgentSettings {
  int64_t cpu_cap_pct = 0;
  double ram_cap_gb = 0;
  bool start_with_windows = false;
  std::string channel;
  std::string servers_dir;
  std::string device_name;
  std::string agent_version;
  std::string relay_region;
  // The relay client as the agent sees it: "off" (no gateway session),
  // "waiting" (no client runs yet) or "running".
  std::string relay_state = "off";
  int64_t relay_ping_ms = 0;  // 0: not measured
  std::optional<AccountInfo> account;
  WatchSettings watch;
};

// The page contract's JSON: cpuCapPct, ramCapGb, startWithWindows, channel,
// serversDir, deviceName, agentVersion, relayRegion, relayState, relayPingMs,
// account, then the watch's page keys (see WatchSettings) in their order.
nlohmann::ordered_json ToJson(const AgentSettings& s);

// GetSettings: the typed reads, with what only the service knows: the host
// name ("this-pc" when empty), the agent version and whether a device
// credential could be loaded.
AgentSettings GetSettings(const UiConfig& config, std::string_view host_name, std::string_view agent_version,
                          bool linked);

// UpdateSettings: checks and translates the page's keys (channel, ramCapGb,
// cpuCapPct, serversDir, startWithWindows and the watch's; others are ignored), then writes
// the accepted ones with Set and logs "settings updated". The first invalid
// member ends the call with its error and nothing is written.
Error UpdateSettings(UiConfig& config, const nlohmann::json& patch, const log::Logger& logger);

}  // namespace hv::settings
