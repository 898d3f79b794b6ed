/*
 * Turns byte counts from the platform layer into rounded figures, a one-line summary and JSON for
 * the page. ProbeHardware gathers memory, processors and free space, MakeHardwareInfo rounds them
 * and builds the text, and ToJson serializes the record. Rounding comes before the text is built,
 * so the summary and the numeric fields agree.
 */
#include "ui/hardware.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/hardware.h"

namespace hv::ui {

namespace {

// A whole number prints as one ("32"), as the page has always received it.
nlohmann::ordered_json Number(double x) {
  // Below 9e15 a double holds every whole number exactly and the cast fits; infinities and NaN
  // fail the test and stay doubles.
  if (x == std::trunc(x) && std::abs(x) < 9e15) return static_cast<int64_t>(x);
  return x;
}

}  // namespace

nlohmann::ordered_json ToJson(const HardwareInfo& info) {
  nlohmann::ordered_json j;
  j["ramGb"] = Number(info.ram_gb);
  j["cores"] = info.cores;
  j["freeDiskGb"] = Number(info.free_disk_gb);
  j["summary"] = info.summary;
  return j;
}

double HalfGiB(uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
  // For 16.3 GiB, 32.6 + 0.5 truncates to 33, which gives 16.5.
  return std::trunc(gib * 2 + 0.5) / 2;
}

std::string TrimFloat(double x) {
  if (x == std::trunc(x)) return fmt::format("{}", static_cast<int64_t>(x));
  return fmt::format("{:.1f}", x);
}

std::string NearestExisting(const std::string& directory) {
  std::filesystem::path p(directory);
  std::error_code ec;
  // With the error code, a failed check does not throw and counts as absent. A relative path
  // shrinks to empty; a root is its own parent, so the break ends the loop.
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  return p.string();
}

HardwareInfo MakeHardwareInfo(uint64_t total_memory, int cores, uint64_t free_disk,
                              const std::string& volume) {
  HardwareInfo info;
  info.ram_gb = HalfGiB(total_memory);
  info.cores = cores;
  info.free_disk_gb = HalfGiB(free_disk);
  info.summary = fmt::format("Your PC: {} GB RAM \u00b7 {} cores \u00b7 {} GB free on {}",
                             TrimFloat(info.ram_gb), cores, TrimFloat(info.free_disk_gb), volume);
  return info;
}

Result<HardwareInfo> ProbeHardware(const std::string& directory) {
  Result<uint64_t> memory = platform::TotalPhysicalMemory();
  if (!memory.ok()) return Wrap(memory.error(), "ui: ");
  const int cores = platform::LogicalProcessors();
  const std::string path = NearestExisting(directory);
  uint64_t free_disk = 0;
  if (!path.empty()) {
    if (Result<uint64_t> free = platform::FreeDiskBytes(path); free.ok()) free_disk = *free;
  }
  return MakeHardwareInfo(*memory, cores, free_disk, platform::VolumeName(path.empty() ? directory : path));
}

}  // namespace hv::ui
