// The boot time behind process creation times on Linux, read once per boot.
// Test-only entry points: the sources of the two inputs can be replaced, so
// a test fakes a wall-clock step and another boot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/process.h"

namespace hv::platform::internal {

struct BootTimeSources {
  // The kernel's id of this boot (/proc/sys/kernel/random/boot_id).
  std::function<Result<std::string>()> boot_id;
  // The boot time in seconds since the epoch as the kernel tells it now
  // (btime of /proc/stat); it moves when the wall clock is stepped.
  std::function<Result<std::int64_t>()> btime;
};

BootTimeSources SystemBootTimeSources();

// The first boot time read in a boot, kept in memory and, once a store is
// named, in the store file as "<boot id> <seconds>\n": a later reader of the
// same boot (a restarted agent) answers the same value; a store written in
// another boot is ignored and replaced.
class BootTime {
 public:
  explicit BootTime(BootTimeSources sources, std::filesystem::path store = {});

  // Names the store file; the next read looks there first.
  void SetStore(std::filesystem::path store);
  Result<std::int64_t> Seconds();

 private:
  std::mutex mu_;
  BootTimeSources sources_;
  std::filesystem::path store_;
  std::string boot_id_;                  // the boot the kept value belongs to
  std::optional<std::int64_t> seconds_;  // the kept value
};

// The name of the store file in the data directory.
inline constexpr char kBootTimeFile[] = "btime";

// QueryProcessIdentity with the given boot time.
Result<ProcessIdentity> QueryProcessIdentity(std::int64_t pid, BootTime& boot);

}  // namespace hv::platform::internal
