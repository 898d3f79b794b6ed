// Whether this agent should update: the per-device rollout bucket and the
// decision, with the reason it reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "update/manifest.h"

namespace hv::update {

// Why a decision came out as it did.
enum class Reason {
  kNoChannel,      // the manifest has no release for the channel
  kBlocked,        // the running version is blocked: forced update
  kUpToDate,       // running at least the offered version
  kForcedMin,      // running below min_version: forced update
  kRollout,        // in the rollout
  kNotInBucket,    // not (yet) in the rollout
  kRolloutHalted,  // rollout_pct is 0
};

// "no_channel", "blocked", "up_to_date", "forced_min", "rollout",
// "not_in_bucket", "rollout_halted".
std::string_view ReasonWord(Reason reason);

// The device's rollout bucket, 0 to 99: the SHA-256 of the device id read as
// one unsigned big-endian integer, modulo 100. Stable across checks and
// releases.
int Bucket(std::string_view device_id);

struct Decision {
  bool update = false;
  bool forced = false;
  std::optional<Release> release;  // the channel's release, when updating
  Reason reason = Reason::kNoChannel;
};

// The decision for an agent running `running` on `channel`. Errors (no
// decision): "update: running version: <cause>", "update: offered version:
// <cause>". A channel the manifest lacks is "no_channel" before the running
// version is looked at.
Result<Decision> ShouldUpdate(const Manifest& manifest, std::string_view channel, std::string_view running,
                              std::string_view device_id);

}  // namespace hv::update
