// The device credential records shared by device linking and the gateway
// client: the stored DeviceToken and the in-memory AccessToken.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hv::tokens {

// The long-lived credential written to the token file.
struct DeviceToken {
  std::string device_id;
  std::string refresh_token;
  // As granted; absent (written as null) when the service sent none.
  std::optional<std::vector<std::string>> scopes;
  // Local clock when the token response arrived.
  std::chrono::system_clock::time_point obtained_at{};

  // Both DeviceID and RefreshToken are non-empty.
  bool Complete() const { return !device_id.empty() && !refresh_token.empty(); }
};

// JSON with the keys device_id, refresh_token, scopes, obtained_at in this
// order; obtained_at in RFC 3339 with nanoseconds and the local zone offset.
std::string DeviceTokenJson(const DeviceToken& token);
// Parses what DeviceTokenJson wrote (unknown keys ignored).
Result<DeviceToken> ParseDeviceToken(std::string_view json);

// The short-lived gateway credential; never written to disk.
struct AccessToken {
  std::string jwt;
  // In the server's clock.
  std::chrono::system_clock::time_point expires_at{};
  // Server clock minus local clock when the token was minted.
  std::chrono::nanoseconds server_time_offset{0};

  // True when now + offset + margin is not before the expiry.
  bool Expired(std::chrono::system_clock::time_point now, std::chrono::nanoseconds margin) const {
    return !(now + server_time_offset + margin < expires_at);
  }
};

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone
// ("2026-12-16T09:20:31.123456789+01:00", "Z" for a zero offset).
std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point t);

}  // namespace hv::tokens
