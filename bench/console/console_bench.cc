// How fast a server's console output gets through the launcher, compared
// with cat copying the same bytes.
//
// A file of console lines (HV_BENCH_CONSOLE_MB megabytes, default 256) is
// written once; each benchmark makes a child process print it:
//   Launcher/*      - `cat FILE` started by the ExecLauncher, its output cut
//                     into lines and handed to a writer that only counts
//   CatToDevNull    - `cat FILE > /dev/null` (no pipe at all: the floor)
//   CatThroughPipe  - `cat FILE | cat > /dev/null` (one pipe, one reader)
// The counters show bytes per second and the benchmark process's peak
// resident memory, which must stay flat whatever the size of the output.
// After the table, the launcher's times against the pipe's, with the goals:
// the console is read at pipe speed, in flat memory.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/run_table.h"
#include "supervisor/supervisor.h"

namespace {

namespace fs = std::filesystem;

std::size_t TotalBytes() {
  const char* mb = std::getenv("HV_BENCH_CONSOLE_MB");
  long n = mb ? std::atol(mb) : 256;
  return static_cast<std::size_t>(n > 0 ? n : 256) << 20;
}

// Writes `bytes` of lines of about `line_len` bytes to a temporary file once
// per shape.
fs::path MakeFile(const char* tag, std::size_t bytes, std::size_t line_len) {
  fs::path p =
      fs::temp_directory_path() / ("hv-console-bench-" + std::string(tag) + "-" + std::to_string(::getpid()));
  if (fs::exists(p)) return p;
  std::ofstream out(p, std::ios::binary);
  std::string buf;
  std::size_t written = 0;
  long n = 0;
  while (written < bytes) {
    buf.clear();
    while (buf.size() < (1 << 20)) {
      std::string line = "[12:00:00] [Server thread/INFO]: line " + std::to_string(++n) + " ";
      if (line.size() < line_len) line.append(line_len - line.size() - 1, 'a' + static_cast<char>(n % 26));
      line.push_back('\n');
      buf += line;
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    written += buf.size();
  }
  return p;
}

// Lines in a chunk, found the way a console consumer splits them (memchr).
std::size_t CountLines(std::string_view chunk) {
  std::size_t n = 0;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++n;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

long MaxRssKb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The peak resident growth of the last launcher run, in kB.
std::atomic<long> g_rss_growth_kb{0};

void RunLauncher(benchmark::State& state, const fs::path& file, bool count_lines = true) {
  hv::supervisor::ExecLauncher launcher;
  std::size_t bytes = fs::file_size(file);
  long rss_before = MaxRssKb();
  std::atomic<std::size_t> seen{0}, lines{0};
  for (auto _ : state) {
    hv::supervisor::Spec spec;
    spec.server_id = "bench";
    spec.exe = "/bin/cat";
    spec.args = {file.string()};
    spec.console_writer = [&](std::string_view chunk) {
      seen.fetch_add(chunk.size(), std::memory_order_relaxed);
      if (count_lines) lines.fetch_add(CountLines(chunk), std::memory_order_relaxed);
    };
    auto p = launcher.Launch(hv::Context(), spec);
    if (!p.ok()) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    (*p)->Done().Wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["delivered_MB"] = static_cast<double>(seen.load()) / state.iterations() / (1 << 20);
  state.counters["lines"] = static_cast<double>(lines.load()) / state.iterations();
  state.counters["maxrss_growth_kB"] = static_cast<double>(MaxRssKb() - rss_before);
  g_rss_growth_kb = std::max(g_rss_growth_kb.load(), MaxRssKb() - rss_before);
}

void RunShell(benchmark::State& state, const fs::path& file, const char* pattern) {
  std::size_t bytes = fs::file_size(file);
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd, pattern, file.c_str());
  for (auto _ : state) {
    if (std::system(cmd) != 0) {
      state.SkipWithError("shell command failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

const fs::path& ShortLines() {
  static const fs::path kPath = MakeFile("short", TotalBytes(), 100);
  return kPath;
}
const fs::path& LongLines() {
  static const fs::path kPath = MakeFile("long", TotalBytes(), 1 << 20);  // 1 MiB lines: every one is cut
  return kPath;
}

void BM_Launcher_ConsoleLines(benchmark::State& s) { RunLauncher(s, ShortLines()); }
void BM_Launcher_OverlongLines(benchmark::State& s) { RunLauncher(s, LongLines()); }
void BM_Launcher_BytesOnly(benchmark::State& s) { RunLauncher(s, ShortLines(), false); }
void BM_CatToDevNull(benchmark::State& s) { RunShell(s, ShortLines(), "cat '%s' > /dev/null"); }
void BM_CatThroughPipe(benchmark::State& s) { RunShell(s, ShortLines(), "cat '%s' | cat > /dev/null"); }

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CatThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Launcher_ConsoleLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Launcher_BytesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Launcher_OverlongLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  hv::bench::RunTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  const double pipe = table.Seconds("BM_CatThroughPipe");
  auto ratio = [&](const char* label, const char* name) {
    const double t = table.Seconds(name);
    if (t > 0 && pipe > 0) std::printf("%-36s %6.2fx   (goal about 1: pipe speed)\n", label, t / pipe);
  };
  std::printf("\n");
  ratio("launcher, lines / cat | cat", "BM_Launcher_ConsoleLines");
  ratio("launcher, bytes only / cat | cat", "BM_Launcher_BytesOnly");
  ratio("launcher, 1 MiB lines / cat | cat", "BM_Launcher_OverlongLines");
  std::printf("%-36s %6ld kB  (goal 0: flat)\n", "peak resident growth, launcher", g_rss_growth_kb.load());
  std::error_code ec;
  fs::remove(ShortLines(), ec);
  fs::remove(LongLines(), ec);
  return 0;
}
