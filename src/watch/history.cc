/*
 * Keeps health samples in a file of fixed-size slots and mirrors them in memory. Open runs Load,
 * which creates or reads the file, decodes each slot and continues the numbering after the highest
 * sequence number found. Append writes a sample at its number modulo the slot count and then
 * updates the mirror, from which Samples answers without reading the file. Those two share a
 * mutex; Load runs without it, before the ring is handed out.
 */
#include "watch/history.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

namespace hv::watch {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSlotMagic = 0x31484548;  // "HEH1"

// FNV-1a over the slot's bytes after the checksum: enough to tell a torn
// write, which is all it is for.
uint32_t Checksum(const unsigned char* data, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 16777619u;
  }
  return h;
}

// T decides how many bytes are written, in the machine's own byte order. Without its cast to
// float, tps would take eight bytes from 44 and run into mspt at 48.
template <typename T>
void Put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
template <typename T>
T Get(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Layout: magic u32, checksum u32, seq u64, at (ms) i64, cpu f64, resident
// u64, players i32, tps f32, mspt f32, zero u32.
std::array<unsigned char, HealthRing::kSlotBytes> Encode(uint64_t seq, const HealthSample& s) {
  std::array<unsigned char, HealthRing::kSlotBytes> b{};
  Put(b.data(), kSlotMagic);
  Put(b.data() + 8, seq);
  Put(b.data() + 16,
      static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(s.at.time_since_epoch()).count()));
  Put(b.data() + 24, s.cpu_pct);
  Put(b.data() + 32, s.resident_bytes);
  Put(b.data() + 40, s.players);
  Put(b.data() + 44, static_cast<float>(s.tps));
  Put(b.data() + 48, static_cast<float>(s.mspt));
  // Comes last because it covers bytes 8 to 55, including the four zero bytes at the end.
  Put(b.data() + 4, Checksum(b.data() + 8, b.size() - 8));
  return b;
}

std::optional<std::pair<uint64_t, HealthSample>> Decode(const unsigned char* b) {
  // The zeros of a fresh file stop here, so unused slots count as empty.
  if (Get<uint32_t>(b) != kSlotMagic) return std::nullopt;
  if (Get<uint32_t>(b + 4) != Checksum(b + 8, HealthRing::kSlotBytes - 8)) return std::nullopt;
  const uint64_t seq = Get<uint64_t>(b + 8);
  if (seq == 0) return std::nullopt;
  HealthSample s;
  s.at = SysTime(std::chrono::milliseconds(Get<int64_t>(b + 16)));
  s.cpu_pct = Get<double>(b + 24);
  s.resident_bytes = Get<uint64_t>(b + 32);
  s.players = Get<int32_t>(b + 40);
  s.tps = Get<float>(b + 44);
  s.mspt = Get<float>(b + 48);
  return std::make_pair(seq, s);
}

nlohmann::ordered_json NumberOrNull(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ToJson(const HealthSample& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = std::chrono::duration_cast<std::chrono::milliseconds>(s.at.time_since_epoch()).count();
  // One decimal: 3.14159 becomes 31.4159, then 31, then 3.1.
  j["cpuPct"] = std::round(s.cpu_pct * 10) / 10;
  j["residentBytes"] = s.resident_bytes;
  j["players"] = s.players < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.players);
  j["tps"] = NumberOrNull(s.tps);
  j["mspt"] = NumberOrNull(s.mspt);
  return j;
}

Result<std::unique_ptr<HealthRing>> HealthRing::Open(const fs::path& path, std::size_t slots) {
  // At least one slot, since Append divides by the count.
  std::unique_ptr<HealthRing> ring(new HealthRing(path, std::max<std::size_t>(slots, 1)));
  HV_TRY(ring->Load());
  return ring;
}

Error HealthRing::Load() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return Error("watch: create " + path_.parent_path().string() + ": " + ec.message());
  const uintmax_t want = static_cast<uintmax_t>(slots_) * kSlotBytes;
  const uintmax_t size = fs::file_size(path_, ec);
  if (ec || size != want) {
    // Missing, or written for another number of slots: a fresh ring.
    std::ofstream fresh(path_, std::ios::binary | std::ios::trunc);
    const std::vector<char> zeros(want, '\0');
    fresh.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    if (!fresh.flush()) return Error("watch: create " + path_.string());
  }
  // Opening for both reading and writing keeps the contents but does not create a file, so it must
  // exist by now.
  file_.open(path_, std::ios::binary | std::ios::in | std::ios::out);
  if (!file_) return Error("watch: open " + path_.string());
  std::vector<unsigned char> all(want);
  file_.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(want));
  if (!file_) return Error("watch: read " + path_.string());
  kept_.assign(slots_, Slot{});
  for (std::size_t i = 0; i < slots_; ++i) {
    auto slot = Decode(all.data() + i * kSlotBytes);
    if (!slot) continue;
    kept_[i] = Slot{slot->first, slot->second};
    // Slots holding 4, 5 and 6 give 7, wherever they lie.
    next_seq_ = std::max(next_seq_, slot->first + 1);
  }
  return {};
}

Error HealthRing::Append(const HealthSample& sample) {
  std::lock_guard lock(mu_);
  const uint64_t seq = next_seq_++;
  const std::size_t at = static_cast<std::size_t>(seq % slots_);
  const auto bytes = Encode(seq, sample);
  file_.seekp(static_cast<std::streamoff>(at * kSlotBytes));
  file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file_.flush();
  if (!file_) {
    // Without this, the stream's error state would make every later write fail too. The mirror
    // keeps the slot's former sample.
    file_.clear();
    return Error("watch: write " + path_.string());
  }
  // What the slot holds (times in milliseconds, the tick rate as a float),
  // so that this agent serves what a new one will read.
  kept_[at] = Slot{seq, Decode(bytes.data())->second};
  return {};
}

std::vector<HealthSample> HealthRing::Samples(SysTime now, std::chrono::nanoseconds window) const {
  std::vector<Slot> slots;
  {
    std::lock_guard lock(mu_);
    for (const Slot& s : kept_) {
      // The window leaves out its start and includes now: with 25 s before second 60, samples at
      // 40, 50 and 60 count.
      if (s.seq != 0 && s.sample.at > now - window && s.sample.at <= now) slots.push_back(s);
    }
  }
  // After a wrap, position no longer gives age. Sequence numbers do, even if the clock was set
  // back.
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.seq < b.seq; });
  std::vector<HealthSample> out;
  out.reserve(slots.size());
  for (const Slot& s : slots) out.push_back(s.sample);
  return out;
}

}  // namespace hv::watch
