// The hardware summary the game picker shows: memory, processors and the free
// space of the volume that holds the servers directory.
//
//   Result<HardwareInfo> hw = ProbeHardware(settings.servers_dir);
//   page_json = ToJson(*hw);  // {"ramGb":32,"cores":8,"freeDiskGb":120.5,"summary":"Your PC: ..."}
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace hv::ui {

struct HardwareInfo {
  double ram_gb = 0;        // total physical memory, GiB to the nearest half
  int cores = 0;            // logical processors available to the agent
  double free_disk_gb = 0;  // free to the user on the servers' volume, GiB to the nearest half
  std::string summary;      // "Your PC: 32 GB RAM · 8 cores · 120.5 GB free on /home"
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

// JSON keys in this order: ramGb, cores, freeDiskGb, summary.
nlohmann::ordered_json ToJson(const HardwareInfo& info);

// Measures the machine for `directory` (the servers directory, which may not
// exist yet: its nearest existing parent is measured). Fails only when the
// memory query fails: "ui: <the query's error>". Free space that cannot be
// measured is 0.
Result<HardwareInfo> ProbeHardware(const std::string& directory);

// Bytes in GiB rounded to the nearest half: (x × 2 + 0.5) truncated, halved.
double HalfGiB(uint64_t bytes);
// A whole number as an integer ("32"), anything else with one decimal ("16.5").
std::string TrimFloat(double x);
// `directory`, or its nearest parent that exists; "" when none does.
std::string NearestExisting(const std::string& directory);
// The record for measured figures.
HardwareInfo MakeHardwareInfo(uint64_t total_memory, int cores, uint64_t free_disk,
                              const std::string& volume);

}  // namespace hv::ui
