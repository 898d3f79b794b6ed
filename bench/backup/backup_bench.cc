// Backup and restore of a synthetic world against the reference tools:
//   backup  vs  the floor "cat every file | openssl sha256" (OpenSSL uses
//               the CPU's SHA instructions, as the backup does; coreutils'
//               sha256sum does not and is shown beside it), and the tools a
//               person would script, each hashing its output with SHA-256
//               as the backup does: Info-ZIP storing the suffixes the
//               backup stores (zip -r -q -n .mca:...), tar | zstd -1, and
//               plain zip -r -q (which deflates the region files too)
//   restore vs  unzip -q into a fresh directory
// The world: a few hundred incompressible region files (stored) and thousands
// of small compressible files (deflated), --size-mib in total (default 2 GiB).
// Each figure is the best of --runs, page cache warm, the tools taken in turns;
// wall and CPU time side by side, and each ratio beside its goal. Memory: the
// process's peak resident size at start, after the backups and after the
// restores (flat: it must not grow with the world).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time and the CPU time (user + system) of this process's threads and
// of the commands it ran. On a busy machine the CPU time is the steadier
// figure of the two.
struct Took {
  double wall = 1e300;
  double cpu = 1e300;
};

double CpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

Took Measure(const std::function<void()>& fn) {
  const double cpu0 = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  fn();
  Took t;
  t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  return t;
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

// What Info-ZIP stores rather than deflates (-n): the region files and the
// media, as the backup stores them.
constexpr char kStoredSuffixes[] = ".mca:.mcr:.mcc:.png:.ogg:.jar";

// SHA-256 as fast as this machine does it, for the floor and the peers.
constexpr char kSha256[] = "openssl dgst -sha256";

struct Figure {
  const char* name;
  std::function<void()> run;
  Took best{};
};

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 2048;
  int runs = 1;
  fs::path base = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--size-mib") size_mib = std::atoll(argv[i + 1]);
    if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--dir") base = argv[i + 1];
  }
  const fs::path root = base / ("hv-backup-bench-" + std::to_string(::getpid()));
  const fs::path server = root / "server";
  std::printf("world: %lld MiB under %s, best of %d\n", static_cast<long long>(size_mib), root.c_str(), runs);
  MakeWorld(server, size_mib);
  const std::string s = server.string();
  const std::string r = root.string();
  Sh("sync");
  Sh("cat $(find " + s + "/world -type f | sort) > /dev/null");  // warm the cache

  hv::backup::Engine engine;
  engine.dir = root / "backups";
  engine.keep_last = 1;  // each run replaces the last archive
  hv::backup::Request req;
  req.server_id = "bench";
  req.server_dir = s;
  const long rss_start = PeakRssKiB();
  long rss_backup = 0;
  fs::path archive;
  auto backup = [&] {
    auto res = engine.BackupServer(hv::Context(), req);
    if (!res.ok()) {
      std::fprintf(stderr, "backup: %s\n", res.error().message().c_str());
      std::exit(1);
    }
    archive = res->file;
    rss_backup = PeakRssKiB();
  };
  // One archive to restore from before the first restore run.
  backup();
  auto restore = [&] {
    Sh("rm -rf " + r + "/target && mkdir -p " + r + "/target && sync");
    hv::Error e = engine.RestoreBackup(hv::Context(), "bench", r + "/target", archive.filename().string(),
                                       [] { return false; });
    if (e) {
      std::fprintf(stderr, "restore: %s\n", e.message().c_str());
      std::exit(1);
    }
  };

  // The figures are taken in turns, so that a busy machine slows them alike.
  std::vector<Figure> figures = {
      {"floor: cat | openssl sha256",
       [&] {
         Sh("find " + s + "/world -type f -print0 | sort -z | xargs -0 cat | " + kSha256 + " > /dev/null");
       }},
      {"cat | sha256sum",
       [&] { Sh("find " + s + "/world -type f -print0 | sort -z | xargs -0 cat | sha256sum > /dev/null"); }},
      {"zip -r -q -n (stored)",
       [&] {
         Sh("rm -f " + r + "/stored.zip && cd " + s + " && zip -r -q -n " + kStoredSuffixes + " " + r +
            "/stored.zip world && " + kSha256 + " " + r + "/stored.zip > /dev/null");
       }},
      {"tar | zstd -1",
       [&] {
         Sh("cd " + s + " && tar -cf - world | zstd -1 -q -T1 -c > " + r + "/ref.tar.zst && " + kSha256 +
            " " + r + "/ref.tar.zst > /dev/null");
       }},
      {"zip -r -q (deflates all)",
       [&] {
         Sh("rm -f " + r + "/ref.zip && cd " + s + " && zip -r -q " + r + "/ref.zip world && " + kSha256 +
            " " + r + "/ref.zip > /dev/null");
       }},
      {"backup", backup},
      {"unzip -q",
       [&] { Sh("rm -rf " + r + "/fresh && sync && unzip -q " + archive.string() + " -d " + r + "/fresh"); }},
      {"unzip -q; sync",
       [&] {
         Sh("rm -rf " + r + "/fresh && sync && unzip -q " + archive.string() + " -d " + r + "/fresh && sync");
       }},
      {"restore", restore},
  };
  for (int i = 0; i < runs; ++i) {
    for (Figure& f : figures) {
      const Took t = Measure(f.run);
      f.best.wall = std::min(f.best.wall, t.wall);
      f.best.cpu = std::min(f.best.cpu, t.cpu);
    }
  }
  const long rss_restore = PeakRssKiB();
  auto best = [&](std::string_view name) {
    for (const Figure& f : figures)
      if (name == f.name) return f.best;
    return Took{};
  };
  std::printf("%-28s %9s %9s\n", "", "wall", "cpu");
  for (const Figure& f : figures) std::printf("%-28s %8.2fs %8.2fs\n", f.name, f.best.wall, f.best.cpu);
  auto ratio = [&](const char* label, std::string_view a, std::string_view b, const char* goal) {
    std::printf("%-30s %6.2fx %6.2fx   %s\n", label, best(a).wall / best(b).wall, best(a).cpu / best(b).cpu,
                goal);
  };
  std::printf("\n%-30s %7s %7s\n", "", "wall", "cpu");
  ratio("backup / floor", "backup", "floor: cat | openssl sha256", "(goal < 1.15)");
  ratio("backup / (cat | sha256sum)", "backup", "cat | sha256sum", "(coreutils: no SHA instructions)");
  ratio("backup / zip -n (stored)", "backup", "zip -r -q -n (stored)", "(the same archive)");
  ratio("backup / tar | zstd -1", "backup", "tar | zstd -1", "(what a person would script)");
  ratio("backup / zip -r -q", "backup", "zip -r -q (deflates all)", "(zip deflates the regions)");
  ratio("restore / unzip -q", "restore", "unzip -q", "(goal < 0.7)");
  ratio("restore / (unzip -q; sync)", "restore", "unzip -q; sync", "(restore syncs, unzip does not)");
  std::printf("\npeak RSS: %ld KiB at start, %ld KiB after the backups, %ld KiB after the restores\n",
              rss_start, rss_backup, rss_restore);
  auto mib = [](const fs::path& p) { return static_cast<long long>(fs::file_size(p) >> 20); };
  std::printf("archive %lld MiB, zip -n %lld MiB, tar.zst %lld MiB, zip %lld MiB\n", mib(archive),
              mib(root / "stored.zip"), mib(root / "ref.tar.zst"), mib(root / "ref.zip"));
  fs::remove_all(root);
  return 0;
}
