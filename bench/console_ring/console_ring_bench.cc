// Lines per second through the console path that a server's output takes
// inside the agent: a chunk of output (as the process reader delivers it)
// into the console ring, each line classified, kept and handed to the log
// drain, which numbers, redacts and batches it for a sink that only counts.
// The reader thread must never wait on the drain: lines beyond 500 pending
// are dropped, which the "dropped" counter shows.
//   RingOnly      - the ring with no callback
//   DrainPush     - one Push per line, no ring
//   RingToDrain   - the whole path, with the drain's loop running
// After the table, the whole path's rate beside its goal: a server printing
// 100,000 lines a second is kept up with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench/support/run_table.h"
#include "console/log_drain.h"
#include "console/ring.h"

namespace {

using hv::console::ConsoleLine;
using hv::console::ConsoleRing;
using hv::console::Kind;
using hv::console::LogDrain;
using hv::console::LogLine;

// About 64 KiB of typical server output, whole lines.
std::string Chunk(int* lines) {
  std::string out;
  int n = 0;
  while (out.size() < 64 * 1024) {
    out += "[12:00:00] [Server thread/INFO]: Preparing spawn area: " + std::to_string(n % 100) + "%\n";
    if (n % 10 == 0) out += "[12:00:00] [Server thread/WARN]: Can't keep up! Running 2001ms behind\n", ++n;
    ++n;
  }
  *lines = n;
  return out;
}

LogDrain::SendFunc CountingSink(std::atomic<uint64_t>* sent) {
  return [sent](const std::string&, uint64_t, std::span<LogLine> lines) { *sent += lines.size(); };
}

void RingOnly(benchmark::State& state) {
  int lines = 0;
  const std::string chunk = Chunk(&lines);
  ConsoleRing ring;
  for (auto _ : state) ring.Write(chunk);
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(RingOnly);

void DrainPush(benchmark::State& state) {
  std::atomic<uint64_t> sent{0};
  LogDrain drain(CountingSink(&sent));
  ConsoleLine line{"12:00:00", Kind::kPlain, "[12:00:00] [Server thread/INFO]: Preparing spawn area: 42%"};
  for (auto _ : state) drain.Push("srv", line);
  state.SetItemsProcessed(state.iterations());
  drain.Close();
  state.counters["dropped"] = static_cast<double>(drain.Dropped());
}
BENCHMARK(DrainPush);

void RingToDrain(benchmark::State& state) {
  int lines = 0;
  const std::string chunk = Chunk(&lines);
  std::atomic<uint64_t> sent{0};
  LogDrain drain(CountingSink(&sent));
  ConsoleRing ring([&](const ConsoleLine& line) { drain.Push("srv", line); });
  for (auto _ : state) ring.Write(chunk);
  drain.Close();
  const double total = static_cast<double>(state.iterations()) * lines;
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["sent"] = static_cast<double>(sent.load());
  state.counters["dropped_pct"] = 100.0 * static_cast<double>(drain.Dropped()) / total;
}
BENCHMARK(RingToDrain)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  hv::bench::RunTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  const double rate = table.Counter("RingToDrain", "items_per_second");
  if (rate > 0) {
    std::printf("\nchunk -> ring -> drain: %.0f lines/s (goal >= 100000), %.1f %% dropped by the drain\n",
                rate, table.Counter("RingToDrain", "dropped_pct"));
  }
  return 0;
}
