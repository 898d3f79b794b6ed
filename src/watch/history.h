// The health history of a server: one sample every tick of the watch while
// the server runs (its process's processor share and resident memory, the
// players its status query counts, and the ticks per second and milliseconds
// per tick where the server tells them), kept for a day in a file of fixed
// size on disk.
//
// The file is a ring of equal slots, each written in place with its own
// sequence number and checksum: it never grows, a slot torn by a crash or a
// power cut fails its checksum and is left out, and nothing else has to be
// written for a sample to count. Reading takes every whole slot and orders
// them by their sequence numbers.
//
//   auto ring = HealthRing::Open(dir / "srv-a.health");
//   (*ring)->Append(sample);
//   for (const HealthSample& s : (*ring)->Samples(now)) ...
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/result.h"
#include "watch/watch.h"

namespace hv::watch {

struct HealthSample {
  SysTime at{};
  double cpu_pct = 0;           // share of the whole machine, 0 to 100
  uint64_t resident_bytes = 0;  // the process's memory in RAM
  int32_t players = -1;         // -1: not known
  double tps = NAN;             // ticks per second; NaN: not reported
  double mspt = NAN;            // milliseconds per tick; NaN: not reported
};

// The page's JSON: at (milliseconds since the epoch), cpuPct, residentBytes,
// players (null when not known), tps, mspt (null when not reported).
nlohmann::ordered_json ToJson(const HealthSample& sample);

// A day of samples, one every tick.
inline constexpr std::size_t kHistorySlots = 24 * 3600 / kTickInterval.count();
// How long a sample is shown.
inline constexpr std::chrono::hours kHistoryWindow{24};

class HealthRing {
 public:
  // Opens the ring at `path`, creating it (and its directory) when missing;
  // a file of another size is started afresh.
  static Result<std::unique_ptr<HealthRing>> Open(const std::filesystem::path& path,
                                                  std::size_t slots = kHistorySlots);

  // Writes the sample over the oldest slot.
  Error Append(const HealthSample& sample);
  // The samples of the last `window` before `now`, oldest first.
  std::vector<HealthSample> Samples(SysTime now, std::chrono::nanoseconds window = kHistoryWindow) const;

  // The bytes of one slot.
  static constexpr std::size_t kSlotBytes = 56;

 private:
  HealthRing(std::filesystem::path path, std::size_t slots) : path_(std::move(path)), slots_(slots) {}
  Error Load();

  struct Slot {
    uint64_t seq = 0;
    HealthSample sample;
  };

  std::filesystem::path path_;
  std::size_t slots_;
  mutable std::mutex mu_;
  std::fstream file_;       // guarded by mu_
  std::vector<Slot> kept_;  // guarded by mu_; the whole slots, by position (seq 0: empty)
  uint64_t next_seq_ = 1;   // guarded by mu_
};

}  // namespace hv::watch
