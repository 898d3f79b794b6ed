// Arbitrary bytes as three version texts, a channel, a device id and a
// release manifest. Versions that parse are ordered totally by precedence
// (reflexive, antisymmetric, transitive on the three; versions of equal
// precedence may differ, as "1.0.0-rc.01" and "1.0.0-rc.1" do) and survive
// their canonical form;
// a manifest that parses is valid; the decision for each version agrees
// with the order and the release it was made from.
//
// Layout (FuzzedDataProvider): the five texts, each ended by a backslash and
// one other character, then the manifest.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "update/decide.h"
#include "update/manifest.h"

namespace {

using hv::fuzzing::Fail;
using hv::update::CompareSemver;
using hv::update::Semver;

std::string Show(const Semver& v) { return v.Canonical(); }

// Starts from a version that already parsed, so a failure here points at Canonical() or at reading
// its output back, never at the raw text.
void CheckCanonical(const std::string& text, const Semver& v) {
  const std::string canonical = v.Canonical();
  for (char c : canonical) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) Fail("canonical form holds a character outside [0-9A-Za-z.-]", text + " -> " + canonical);
  }
  auto back = hv::update::ParseSemver(canonical);
  if (!back.ok())
    Fail("canonical form does not parse", text + " -> " + canonical + ": " + back.error().message());
  // Both halves are needed. Precedence can be equal for different texts, as with "rc.01" and
  // "rc.1", so the string comparison catches a canonical form that drifts on a second pass without
  // changing the order.
  if (CompareSemver(*back, v) != 0 || back->Canonical() != canonical)
    Fail("canonical form changed", canonical);
}

// Takes up to three versions and walks all ordered triples, repeats included: three versions give
// 27. With an empty list nothing is checked.
void CheckOrder(const std::vector<Semver>& vs) {
  for (const Semver& a : vs) {
    if (CompareSemver(a, a) != 0) Fail("not reflexive", Show(a));
    for (const Semver& b : vs) {
      const int ab = CompareSemver(a, b);
      if (ab < -1 || ab > 1) Fail("compare outside -1..1", Show(a) + " " + Show(b));
      // Plain negation is a fair test only because the range check above has limited results to
      // -1, 0 and 1.
      if (ab != -CompareSemver(b, a)) Fail("not antisymmetric", Show(a) + " " + Show(b));
      for (const Semver& c : vs) {
        // Testing only "less or equal" is enough, since the loops also visit each triple in the
        // reverse order.
        if (ab <= 0 && CompareSemver(b, c) <= 0 && CompareSemver(a, c) > 0)
          Fail("not transitive", Show(a) + " <= " + Show(b) + " <= " + Show(c));
      }
    }
  }
}

// Rules out the cases step by step: errors first, then a missing channel, then the flags against
// the reason, and last the versions. Each early return protects what follows, above all the use of
// `it->second`.
void CheckDecision(const hv::update::Manifest& m, const std::string& channel, const std::string& running,
                   const std::string& device) {
  using hv::update::Reason;
  auto d = hv::update::ShouldUpdate(m, channel, running, device);
  const auto it = m.channels.find(channel);
  // An error is accepted when the channel exists, for instance for a running text that is no
  // version. A missing channel must instead come back as an ordinary decision with kNoChannel.
  if (!d.ok()) {
    if (it == m.channels.end()) Fail("error for a channel the manifest lacks", d.error().message());
    return;
  }
  if (it == m.channels.end()) {
    if (d->reason != Reason::kNoChannel || d->update) Fail("update from a channel the manifest lacks");
    return;
  }
  if (d->update != d->release.has_value()) Fail("an update without its release, or the reverse");
  if (d->forced && !d->update) Fail("forced without an update");
  const bool forced_reason = d->reason == Reason::kBlocked || d->reason == Reason::kForcedMin;
  if (d->forced != forced_reason)
    Fail("forced does not match the reason", std::string(ReasonWord(d->reason)));
  // An update goes with exactly three reasons: kBlocked, kForcedMin and kRollout. A decision of
  // kUpToDate with `update` set would fail here.
  if (d->update != (forced_reason || d->reason == Reason::kRollout))
    Fail("update does not match the reason", std::string(ReasonWord(d->reason)));
  // An ok decision for an existing channel is taken to mean that `running` parsed. The offered
  // version was parsed by the caller's loop over the channels.
  const Semver run = *hv::update::ParseSemver(running);
  const Semver offered = *hv::update::ParseSemver(it->second.version);
  const int cmp = CompareSemver(run, offered);
  if (d->reason == Reason::kUpToDate && cmp < 0) Fail("up to date while running an older version");
  // Covers forced updates too. Only equality is refused, so an update to a lower version passes
  // this check.
  if (d->update && cmp == 0) Fail("update to the version already running", running);
  // Buckets count from 0, so a rollout_pct of 25 admits buckets 0 to 24, 0 admits none and 100
  // admits all.
  if (d->reason == Reason::kRollout && hv::update::Bucket(device) >= it->second.rollout_pct)
    Fail("in the rollout outside the bucket");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::array<std::string, 3> texts;
  // The order and limits of these reads define what a saved input means, so changing them
  // reinterprets an existing corpus. A text also ends without its terminator at the limit, and a
  // doubled backslash yields one.
  for (std::string& t : texts) t = in.ConsumeRandomLengthString(64);
  const std::string channel = in.ConsumeRandomLengthString(16);
  const std::string device = in.ConsumeRandomLengthString(64);
  const std::string manifest_bytes = in.ConsumeRemainingBytesAsString();

  std::vector<Semver> parsed;
  for (const std::string& t : texts) {
    auto v = hv::update::ParseSemver(t);
    if (!v.ok()) {
      if (!v.error().message().starts_with("invalid semver "))
        Fail("unexpected error text", v.error().message());
      continue;
    }
    CheckCanonical(t, *v);
    parsed.push_back(*v);
  }
  CheckOrder(parsed);

  // Runs before the manifest is parsed, so that device ids are tested even when the rest of the
  // input is no manifest.
  const int bucket = hv::update::Bucket(device);
  if (bucket < 0 || bucket > 99) Fail("bucket outside 0..99", std::to_string(bucket));

  auto m = hv::update::ParseManifest(manifest_bytes);
  if (!m.ok()) return 0;
  if (hv::Error err = m->Validate()) Fail("parsed manifest does not validate", err.message());
  for (const auto& [name, release] : m->channels) {
    if (!hv::update::ValidChannel(name)) Fail("manifest with an invalid channel", name);
    if (!hv::update::ParseSemver(release.version).ok())
      Fail("release version does not parse", release.version);
    if (!hv::update::AllowedFetchURL(release.url)) Fail("release URL not fetchable", release.url);
  }
  // Passes the raw texts rather than `parsed`, so running versions that do not parse reach
  // ShouldUpdate as well.
  for (const std::string& t : texts) CheckDecision(*m, channel, t, device);
  return 0;
}
