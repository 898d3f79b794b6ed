/*
 * Writes a DeviceToken as JSON text and reads it back. DeviceTokenJson renders obtained_at through
 * FormatRfc3339NanoLocal, and ParseDeviceToken reads that text with ParseRfc3339. Malformed JSON,
 * a wrong value type or a bad time comes back as an Error, not as an exception.
 */
#include "tokens/tokens.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "platform/local_time.h"

namespace hv::tokens {

std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  // duration_cast truncates toward zero, so 1.25 s before the epoch gives secs -1 and nanos
  // -250000000. Borrowing a second makes that -2 and 750000000, a fraction that can follow the
  // point.
  if (nanos.count() < 0) {
    secs -= seconds(1);
    nanos += seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  const platform::LocalTime local = platform::ToLocalTime(tt);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.tm);
  std::string out = date;
  if (nanos.count() != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos.count()));
    // Some digit is not zero here, so the trimming stops before the point: ".120000000" becomes
    // ".12".
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = local.utc_offset;
  if (off == 0) return out + "Z";
  char zone[40];
  const char sign = off < 0 ? '-' : '+';
  // Made positive once the sign is kept, so both fields print without one: -19800 gives "-05:30".
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + zone;
}

std::string DeviceTokenJson(const DeviceToken& token) {
  // ordered_json keeps the keys as inserted; plain json would sort them.
  nlohmann::ordered_json j;
  j["device_id"] = token.device_id;
  j["refresh_token"] = token.refresh_token;
  if (token.scopes) {
    j["scopes"] = *token.scopes;
  } else {
    j["scopes"] = nullptr;
  }
  j["obtained_at"] = FormatRfc3339NanoLocal(token.obtained_at);
  return j.dump();
}

Result<DeviceToken> ParseDeviceToken(std::string_view json) {
  // With exceptions off, a syntax error yields a discarded value.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  if (!j.is_object()) return Error("JSON value is not an object");
  DeviceToken t;
  try {
    // A missing or null key leaves the field at its default, so a successful parse can still give
    // a token that is not Complete().
    if (auto it = j.find("device_id"); it != j.end() && !it->is_null()) t.device_id = it->get<std::string>();
    if (auto it = j.find("refresh_token"); it != j.end() && !it->is_null()) {
      t.refresh_token = it->get<std::string>();
    }
    if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
      t.scopes = it->get<std::vector<std::string>>();
    }
    if (auto it = j.find("obtained_at"); it != j.end() && !it->is_null()) {
      const std::string text = it->get<std::string>();
      if (!ParseRfc3339(text, &t.obtained_at)) return Error("obtained_at: invalid time " + Quote(text));
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return t;
}

}  // namespace hv::tokens
