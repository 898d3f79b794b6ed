/*
 * Decides from a parsed manifest whether a device should take the release its channel offers.
 * Grounds are tried in a fixed order, namely missing channel, blocked version, up to date, below
 * the minimum, rollout share, and the first that applies gives the reason. Nothing is stored
 * between calls, so equal inputs give equal answers. An unreadable running or offered version is
 * an error.
 */
#include "update/decide.h"

#include <string>

#include "core/digest.h"

namespace hv::update {

std::string_view ReasonWord(Reason reason) {
  switch (reason) {
    case Reason::kNoChannel:
      return "no_channel";
    case Reason::kBlocked:
      return "blocked";
    case Reason::kUpToDate:
      return "up_to_date";
    case Reason::kForcedMin:
      return "forced_min";
    case Reason::kRollout:
      return "rollout";
    case Reason::kNotInBucket:
      return "not_in_bucket";
    case Reason::kRolloutHalted:
      return "rollout_halted";
  }
  return "unknown";
}

int Bucket(std::string_view device_id) {
  // The 256-bit big-endian integer modulo 100, one hex digit at a time.
  unsigned remainder = 0;
  for (char c : DigestHex(DigestAlgo::kSha256, device_id)) {
    const unsigned nibble = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
    // Reducing at each digit keeps the value below 1600, so it can't overflow: remainder 65 and
    // digit 3 give 1043, then 43.
    remainder = (remainder * 16 + nibble) % 100;
  }
  return static_cast<int>(remainder);
}

namespace {

Decision NoUpdate(Reason reason) {
  Decision d;
  d.reason = reason;
  return d;
}

}  // namespace

Result<Decision> ShouldUpdate(const Manifest& manifest, std::string_view channel, std::string_view running,
                              std::string_view device_id) {
  auto it = manifest.channels.find(std::string(channel));
  if (it == manifest.channels.end()) return NoUpdate(Reason::kNoChannel);
  const Release& release = it->second;

  auto running_version = ParseSemver(running);
  if (!running_version.ok()) return Wrap(running_version.error(), "update: running version: ");
  auto offered = ParseSemver(release.version);
  if (!offered.ok()) return Wrap(offered.error(), "update: offered version: ");

  auto updating = [&](bool forced, Reason reason) {
    return Decision{.update = true, .forced = forced, .release = release, .reason = reason};
  };

  // Blocked wins even over a rollback to an older offered version.
  for (const std::string& text : release.blocked_versions) {
    auto blocked = ParseSemver(text);
    // An unreadable entry is passed over and doesn't disable the rest of the list.
    if (!blocked.ok()) continue;
    // A device already on the offered version has nothing to move to, even if that version is
    // blocked.
    if (CompareSemver(*running_version, *blocked) == 0 && CompareSemver(*running_version, *offered) != 0) {
      return updating(true, Reason::kBlocked);
    }
  }
  if (CompareSemver(*running_version, *offered) >= 0) return NoUpdate(Reason::kUpToDate);
  if (!release.min_version.empty()) {
    auto min = ParseSemver(release.min_version);
    // An unreadable minimum forces nothing; the rollout decides.
    if (min.ok() && CompareSemver(*running_version, *min) < 0) return updating(true, Reason::kForcedMin);
  }
  if (release.rollout_pct > 0) {
    if (Bucket(device_id) < release.rollout_pct) return updating(false, Reason::kRollout);
    return NoUpdate(Reason::kNotInBucket);
  }
  return NoUpdate(Reason::kRolloutHalted);
}

}  // namespace hv::update
