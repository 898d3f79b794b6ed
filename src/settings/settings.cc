/*
 * Keeps the agent's settings in memory as one JSON object and writes the whole object back when
 * something changes. The constructor reads the file once; the getters then answer from raw_ under
 * mu_, with a fallback for a missing or mistyped value. A change from the page enters through
 * UpdateSettings, which checks it, translates page keys into file keys and hands the result to
 * Set. Set merges it into raw_ and replaces the file atomically, first moving aside a file that
 * could not be loaded. In the other direction GetSettings collects the values and ToJson gives
 * them the page's names.
 */
#include "settings/settings.h"

#include <cmath>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file.h"
#include "platform/local_time.h"
#include "platform/paths.h"
#include "settings/deployment.h"

namespace hv::settings {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Whole numbers are written without a fraction (8, not 8.0), every number
// in its shortest form.
void NormaliseNumbers(json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit lies just under 2^53, up to which a double holds every whole number exactly, so
    // the conversion changes no value. 8.0 becomes 8, while 7.5 and numbers beyond the limit stay
    // as they are.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) v = static_cast<int64_t>(d);
  } else if (v.is_structured()) {
    for (auto& item : v) NormaliseNumbers(item);
  }
}

// "20261216T092031Z": a UTC time that is a valid file name everywhere.
std::string FileTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = platform::ToUtcTime(secs);
  char buf[32];
  // The text has 16 characters, so the buffer is large enough. It contains no colon, which Windows
  // does not allow in file names.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string Under(const fs::path& dir, const char* name) { return (dir / name).string(); }

// The watch's numeric keys: file key, page key, the range a value must lie
// in, and its field.
struct WatchNumber {
  const char* file_key;
  const char* page_key;
  double min;
  double max;
  // Asks for a number without a fraction; the field is a double all the same, so one pointer type
  // fits every row.
  bool whole;
  double WatchSettings::*field;
  // Returned to the caller of UpdateSettings as it stands.
  const char* error;
};

// Both ends of a range are allowed. The table drives reading the file, checking the page's changes
// and writing the page's JSON, so a new row takes effect in all three, and the row order is the
// key order in ToJson.
const WatchNumber kWatchNumbers[] = {
    {"hang_timeout_s", "hangTimeoutS", 0, 86400, false, &WatchSettings::hang_timeout_s,
     "ui: hangTimeoutS must be 0-86400"},
    {"backup_every_h", "backupEveryHours", 0, 8760, false, &WatchSettings::backup_every_h,
     "ui: backupEveryHours must be 0-8760"},
    {"backup_keep_all_h", "backupKeepAllHours", 0, 8760, false, &WatchSettings::backup_keep_all_h,
     "ui: backupKeepAllHours must be 0-8760"},
    {"backup_keep_daily_d", "backupKeepDailyDays", 0, 3650, true, &WatchSettings::backup_keep_daily_d,
     "ui: backupKeepDailyDays must be a whole number 0-3650"},
    {"backup_keep_weekly_w", "backupKeepWeeklyWeeks", 0, 520, true, &WatchSettings::backup_keep_weekly_w,
     "ui: backupKeepWeeklyWeeks must be a whole number 0-520"},
    {"backup_min_free_gb", "backupMinFreeGb", 0, 1048576, false, &WatchSettings::backup_min_free_gb,
     "ui: backupMinFreeGb must be 0-1048576"},
    {"restart_max_defer_min", "restartMaxDeferMin", 0, 720, false, &WatchSettings::restart_max_defer_min,
     "ui: restartMaxDeferMin must be 0-720"},
};

bool AcceptsWatchNumber(const WatchNumber& row, const json& v) {
  // The type comes first because get<double>() throws on a value that is not a number. For a whole
  // row 3.0 passes and 3.5 does not.
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d >= row.min && d <= row.max && (!row.whole || d == std::trunc(d));
}

}  // namespace

fs::path DefaultDataDir() { return platform::AgentDataDir(); }
fs::path DefaultUIConfigPath() { return platform::DefaultConfigPath(); }

// A file that cannot be loaded does not make construction fail. The settings start empty, and
// on_disk_ remembers what has to be rescued before the first write.
UiConfig::UiConfig(fs::path path, log::Logger logger, Clock now)
    : path_(std::move(path)), logger_(std::move(logger)), now_(std::move(now)), raw_(json::object()) {
  // Calling an empty std::function would throw, so the system clock takes its place.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  auto text = ReadFile(path_);
  if (!text.ok()) {
    // Missing is the first start; anything else is a file whose keys (the
    // entry's gateway_addr among them) must survive the first rewrite.
    std::error_code ec;
    // When even the existence check fails, the file is treated as present: a needless attempt to
    // move it costs less than overwriting it.
    if (fs::exists(path_, ec) || ec) {
      on_disk_ = OnDisk::kUnreadable;
      read_error_ = text.error();
    }
    return;
  }
  // Without exceptions a syntax error yields a discarded value, for which is_object() is false.
  // Broken text and valid JSON of another kind, such as [1], thus end in the same branch.
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    raw_ = std::move(doc);
  } else {
    on_disk_ = OnDisk::kUnparsed;
  }
}

std::string UiConfig::Str(std::string_view key, std::string_view fallback) const {
  std::lock_guard lock(mu_);
  auto it = raw_.find(key);
  // An empty string counts as not set, so a blank entry in the file cannot hide a default.
  if (it != raw_.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  return std::string(fallback);
}

// Takes integers and fractions alike and checks no range; that is left to the caller.
double UiConfig::Num(std::string_view key, double fallback) const {
  std::lock_guard lock(mu_);
  auto it = raw_.find(key);
  if (it != raw_.end() && it->is_number()) return it->get<double>();
  return fallback;
}

// Only a JSON true or false counts; 1 or "true" gives the fallback.
bool UiConfig::Boolean(std::string_view key, bool fallback) const {
  std::lock_guard lock(mu_);
  auto it = raw_.find(key);
  if (it != raw_.end() && it->is_boolean()) return it->get<bool>();
  return fallback;
}

// Returns a copy, so a caller can look up several keys in one consistent state without holding the
// lock.
json UiConfig::Raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

// The file held something that did not become the settings (it could not
// be read, or was not a settings object): keep it under another name rather
// than let the rewrite below discard it.
Error UiConfig::MoveAsideLocked() {
  // The caller holds mu_. The suffix is appended to the full file name, so the file stays in its
  // directory and the rename does not cross file systems.
  fs::path aside = path_;
  aside += ".bad-" + FileTime(now_());
  std::error_code ec;
  fs::rename(path_, aside, ec);
  // The file has vanished since it was read, so there is nothing left to keep and the rewrite may
  // go ahead.
  if (ec == std::errc::no_such_file_or_directory) {
    on_disk_ = OnDisk::kTaken;
    return {};
  }
  // on_disk_ stays as it was, so this Set ends before writing and the next one tries the move
  // again.
  if (ec) return Error("ui: move aside config: rename " + path_.string() + ": " + ec.message());
  if (on_disk_ == OnDisk::kUnreadable) {
    logger_.Warn("ui: config file could not be read, moved aside",
                 {{"path", path_.string()}, {"moved_to", aside.string()}, {"err", read_error_}});
  } else {
    logger_.Warn("ui: config file did not parse, moved aside",
                 {{"path", path_.string()}, {"moved_to", aside.string()}});
  }
  // Set only once the move is done. From here on the file at path_ is the agent's own, and moving
  // it again would take the settings away.
  on_disk_ = OnDisk::kTaken;
  return {};
}

Error UiConfig::Set(const json& patch) {
  // Held until the file is written, so two calls cannot write in the reverse order of their
  // merges.
  std::lock_guard lock(mu_);
  if (patch.is_object()) {
    // Merges top-level keys only: an object given as a value replaces the old one whole, and null
    // is stored and does not remove the key. Keys this code does not know stay in raw_ and so
    // survive the rewrite.
    for (const auto& [key, value] : patch.items()) raw_[key] = value;
  }
  std::string text;
  try {
    // Works on a copy, so raw_ keeps the numbers as they were given.
    json out = raw_;
    NormaliseNumbers(out);
    // The object's keys are kept sorted, so this is ascending key order.
    text = out.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return Error(std::string("ui: marshal config: ") + e.what());
  }
  fs::path dir = path_.parent_path();
  // A bare file name has an empty parent, and then there is no directory to create.
  if (!dir.empty()) {
    if (Error e = MakeDirs(dir)) return Wrap(e, "ui: create config dir: ");
  }
  // Comes after the text and the directory are ready, so a failure in those steps leaves the old
  // file where it was.
  if (on_disk_ != OnDisk::kTaken) HV_TRY(MoveAsideLocked());
  if (Error e = AtomicWrite(path_, text, kFileMode)) {
    // Tells a failure while writing the temporary from one while putting it in place. An error of
    // another type is reported as a commit failure.
    const auto* failure = e.As<AtomicWriteFailure>();
    if (failure != nullptr && !failure->committing) return Wrap(e, "ui: write config: ");
    return Wrap(e, "ui: commit config: ");
  }
  return {};
}

// This getter and those below look the key up on each call, so a change made by Set shows at the
// next call.
std::string UiConfig::ServersDir() const { return Str("servers_dir", Under(DefaultDataDir(), "servers")); }
std::string UiConfig::RuntimesDir() const { return Str("runtimes_dir", Under(DefaultDataDir(), "runtimes")); }
std::string UiConfig::CacheDir() const { return Str("cache_dir", Under(DefaultDataDir(), "cache")); }
std::string UiConfig::BackupsDir() const { return Str("backups_dir", Under(DefaultDataDir(), "backups")); }
std::string UiConfig::APIBaseURL() const { return Str("api_base_url", BuildDeployment().api_base_url); }
std::string UiConfig::DeviceLinkFnURL() const {
  return Str("device_link_fn_url", BuildDeployment().device_link_fn_url);
}
std::string UiConfig::DeviceLinkAnonKey() const {
  return Str("device_link_anon_key", BuildDeployment().device_link_anon_key);
}
std::string UiConfig::LinkPageURL() const { return Str("link_page_url", BuildDeployment().link_page_url); }

// ---------------------------------------------------------------------------

ordered_json ToJson(const AgentSettings& s) {
  // ordered_json keeps the order of insertion, whereas plain json sorts its keys, so the order of
  // these statements is the order in the output.
  ordered_json j = ordered_json::object();
  j["cpuCapPct"] = s.cpu_cap_pct;
  json ram = s.ram_cap_gb;
  NormaliseNumbers(ram);
  j["ramCapGb"] = ram;
  j["startWithWindows"] = s.start_with_windows;
  j["channel"] = s.channel;
  j["serversDir"] = s.servers_dir;
  j["deviceName"] = s.device_name;
  j["agentVersion"] = s.agent_version;
  j["relayRegion"] = s.relay_region;
  j["relayState"] = s.relay_state;
  j["relayPingMs"] = s.relay_ping_ms;
  if (s.account) {
    j["account"] = ordered_json{{"email", s.account->email}, {"initials", s.account->initials}};
  } else {
    // The key is present without an account too, as null.
    j["account"] = nullptr;
  }
  for (const WatchNumber& row : kWatchNumbers) {
    // Compared as a string_view, because == on two char pointers would compare addresses.
    if (std::string_view(row.file_key) == "restart_max_defer_min") continue;  // after restartDailyAt
    json number = s.watch.*row.field;
    NormaliseNumbers(number);
    j[row.page_key] = number;
  }
  j["restartDailyAt"] = s.watch.restart_daily_at;
  json defer = s.watch.restart_max_defer_min;
  NormaliseNumbers(defer);
  j["restartMaxDeferMin"] = defer;
  return j;
}

AgentSettings GetSettings(const UiConfig& config, std::string_view host_name, std::string_view agent_version,
                          bool linked) {
  AgentSettings s;
  double cpu = config.Num("cpu_cap_pct", 80);
  // Converting a double outside the range of int64_t is undefined, and 9.0e18 lies just below its
  // end at about 9.22e18. A value of 79.9 becomes 79, and 1e19 becomes 0.
  s.cpu_cap_pct = std::isfinite(cpu) && std::fabs(cpu) < 9.0e18 ? static_cast<int64_t>(cpu) : 0;
  s.ram_cap_gb = config.Num("ram_cap_gb", 8);
  s.start_with_windows = config.Boolean("start_with_windows", false);
  s.channel = config.Str("channel", "stable");
  s.servers_dir = config.ServersDir();
  s.device_name = host_name.empty() ? "this-pc" : std::string(host_name);
  s.agent_version = std::string(agent_version);
  s.relay_region = config.Str("relay_region", "usc1");
  s.relay_ping_ms = 0;
  // A fixed label shown whenever the agent is linked; no account data is looked up.
  if (linked) s.account = AccountInfo{"your Halvorn account", "HV"};
  s.watch = ReadWatchSettings(config);
  return s;
}

std::optional<int> ParseDailyTime(std::string_view hhmm) {
  // Reads hhmm without a bounds check, so it may be called only after the length check below.
  auto digit = [&](size_t i) { return hhmm[i] >= '0' && hhmm[i] <= '9' ? hhmm[i] - '0' : -1; };
  if (hhmm.size() != 5 || hhmm[2] != ':') return std::nullopt;
  for (size_t i : {0u, 1u, 3u, 4u}) {
    if (digit(i) < 0) return std::nullopt;
  }
  const int hours = digit(0) * 10 + digit(1);
  const int minutes = digit(3) * 10 + digit(4);
  if (hours > 23 || minutes > 59) return std::nullopt;
  // Minutes since midnight, 0 to 1439: "09:30" gives 9 * 60 + 30 = 570. "9:30" fails on its length
  // and "24:00" on its hour.
  return hours * 60 + minutes;
}

WatchSettings ReadWatchSettings(const UiConfig& config) {
  WatchSettings w;
  const json raw = config.Raw();
  for (const WatchNumber& row : kWatchNumbers) {
    auto it = raw.find(row.file_key);
    // The file may have been edited by hand, so the page's limits apply here as well. A refused
    // value leaves the field at its default and is not clamped.
    if (it != raw.end() && AcceptsWatchNumber(row, *it)) w.*row.field = it->get<double>();
  }
  const std::string at = config.Str("restart_daily_at", "");
  // Tests whether the optional holds a value, not the value itself, so "00:00", which parses to 0,
  // is accepted.
  if (ParseDailyTime(at)) w.restart_daily_at = at;
  return w;
}

namespace {

// One row of the page's settings: its check and the file key it becomes.
struct PageKey {
  const char* page_key;
  const char* file_key;
  bool (*accepts)(const json& v);
  const char* error;
};

// Each check tests the type before it calls get, which throws on the wrong one.
const PageKey kPageKeys[] = {
    {"channel", "channel",
     [](const json& v) {
       return v.is_string() && (v.get<std::string>() == "stable" || v.get<std::string>() == "beta");
     },
     "ui: channel must be stable or beta"},
    {"ramCapGb", "ram_cap_gb", [](const json& v) { return v.is_number() && v.get<double>() > 0; },
     "ui: ramCapGb must be > 0"},
    {"cpuCapPct", "cpu_cap_pct",
     [](const json& v) { return v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 100; },
     "ui: cpuCapPct must be 0-100"},
    {"serversDir", "servers_dir",
     [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); },
     "ui: serversDir must not be empty"},
    {"startWithWindows", "start_with_windows", [](const json& v) { return v.is_boolean(); },
     "ui: startWithWindows must be a boolean"},
};

}  // namespace

// All or nothing: values are gathered in accepted first, and the first bad one returns before
// config is touched. A key found in no table, such as deviceName, is ignored without an error.
Error UpdateSettings(UiConfig& config, const json& patch, const log::Logger& logger) {
  json accepted = json::object();
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      for (const auto& row : kPageKeys) {
        if (key != row.page_key) continue;
        if (!row.accepts(value)) return Error(row.error);
        // Stored under the file's name for it: {"cpuCapPct": 50} becomes {"cpu_cap_pct": 50}.
        accepted[row.file_key] = value;
      }
      for (const auto& row : kWatchNumbers) {
        if (key != row.page_key) continue;
        if (!AcceptsWatchNumber(row, value)) return Error(row.error);
        accepted[row.file_key] = value;
      }
      if (key == "restartDailyAt") {
        if (!value.is_string() ||
            (!value.get<std::string>().empty() && !ParseDailyTime(value.get<std::string>())))
          return Error("ui: restartDailyAt must be HH:MM or empty");
        accepted["restart_daily_at"] = value;
      }
    }
  }
  // A patch without a known key, or one that is not an object, succeeds without rewriting the
  // file.
  if (accepted.empty()) return {};
  // Returns on a failed write, so the log line below appears only for settings that reached the
  // disk.
  HV_TRY(config.Set(accepted));
  logger.Info("settings updated", {{"keys", accepted.size()}});
  return {};
}

}  // namespace hv::settings
