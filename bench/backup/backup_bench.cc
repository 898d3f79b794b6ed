// Backup and restore of a synthetic world against the reference tools:
//   backup  vs  zip -r -q (Info-ZIP) and the floor "cat every file | sha256sum"
//   restore vs  unzip -q into a fresh directory
// The world: a few hundred incompressible region files (stored) and thousands
// of small compressible files (deflated), --size-mib in total. Each figure is
// the best of --runs, page cache warm. Memory: the process's peak resident
// size before and after the backup (flat: it must not grow with the world).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup/backup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& fn, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

long PeakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// xorshift bytes: incompressible, cheap to make.
void FillRandom(std::vector<char>& buf, uint64_t& s) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    std::memcpy(buf.data() + i, &s, 8);
  }
}

void MakeWorld(const fs::path& server, int64_t size_mib) {
  const int64_t total = size_mib << 20;
  const int regions = 300;
  const int small = 5000;
  const int64_t small_bytes = 8 << 10;
  const int64_t region_bytes = (total - small * small_bytes) / regions;
  fs::create_directories(server / "world/region");
  uint64_t seed = 88172645463325252ull;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < regions; ++i) {
    std::ofstream out(
        server / "world/region" / ("r." + std::to_string(i / 20) + "." + std::to_string(i % 20) + ".mca"),
        std::ios::binary);
    for (int64_t left = region_bytes; left > 0;) {
      FillRandom(buf, seed);
      const auto n = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      out.write(buf.data(), n);
      left -= n;
    }
  }
  for (int i = 0; i < small; ++i) {
    const fs::path dir = server / "world/data" / std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + ".json"), std::ios::binary);
    std::string text;
    while (static_cast<int64_t>(text.size()) < small_bytes) {
      text += "{\"id\": " + std::to_string(i) + ", \"name\": \"entity\", \"pos\": [1.5, 64.0, -3.25]},\n";
    }
    out.write(text.data(), small_bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  int runs = 1;
  fs::path base = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--size-mib") size_mib = std::atoll(argv[i + 1]);
    if (k == "--runs") runs = std::atoi(argv[i + 1]);
    if (k == "--dir") base = argv[i + 1];
  }
  const fs::path root = base / ("hv-backup-bench-" + std::to_string(::getpid()));
  const fs::path server = root / "server";
  std::printf("world: %lld MiB under %s\n", static_cast<long long>(size_mib), root.c_str());
  MakeWorld(server, size_mib);
  const std::string s = server.string();
  const std::string r = root.string();
  Sh("cat $(find " + s + "/world -type f | sort) > /dev/null");  // warm the cache

  const double floor = Seconds(
      [&] { Sh("find " + s + "/world -type f -print0 | sort -z | xargs -0 cat | sha256sum > /dev/null"); },
      runs);
  const double zip = Seconds(
      [&] { Sh("rm -f " + r + "/ref.zip && cd " + s + " && zip -r -q " + r + "/ref.zip world"); }, runs);

  hv::backup::Engine engine;
  engine.dir = root / "backups";
  engine.keep_last = 1000;
  hv::backup::Request req;
  req.server_id = "bench";
  req.server_dir = s;
  const long rss_before = PeakRssKiB();
  fs::path archive;
  const double backup = Seconds(
      [&] {
        auto res = engine.BackupServer(hv::Context(), req);
        if (!res.ok()) {
          std::fprintf(stderr, "backup: %s\n", res.error().message().c_str());
          std::exit(1);
        }
        archive = res->file;
      },
      runs);
  const long rss_after = PeakRssKiB();

  const double unzip = Seconds(
      [&] { Sh("rm -rf " + r + "/fresh && unzip -q " + archive.string() + " -d " + r + "/fresh"); }, runs);
  const double restore = Seconds(
      [&] {
        Sh("rm -rf " + r + "/target && mkdir -p " + r + "/target");
        hv::Error e = engine.RestoreBackup(hv::Context(), "bench", r + "/target", archive.filename().string(),
                                           [] { return false; });
        if (e) {
          std::fprintf(stderr, "restore: %s\n", e.message().c_str());
          std::exit(1);
        }
      },
      runs);

  std::printf("floor  cat|sha256sum  %7.2f s\n", floor);
  std::printf("zip -r -q             %7.2f s\n", zip);
  std::printf("backup                %7.2f s   %.2fx floor, %.2fx zip\n", backup, backup / floor,
              backup / zip);
  std::printf("unzip -q              %7.2f s\n", unzip);
  std::printf("restore               %7.2f s   %.2fx unzip\n", restore, restore / unzip);
  std::printf("archive %lld MiB, zip %lld MiB; peak RSS %ld KiB before backup, %ld KiB after\n",
              static_cast<long long>(fs::file_size(archive) >> 20),
              static_cast<long long>(fs::file_size(root / "ref.zip") >> 20), rss_before, rss_after);
  fs::remove_all(root);
  return 0;
}
