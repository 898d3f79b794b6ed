// CPU, memory and wake-ups of an idle linked agent: one gateway session,
// heartbeats only, against the Node gateway in a process of its own (so that
// the figures are the client's alone). The sampling thread's own wake-ups
// are left out.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakegw/node_gateway.h"
#include "gateway/gwclient.h"
#include "support/proc_figures.h"

namespace {

constexpr double kRssGoalMib = 12;
constexpr double kWakeupsGoal = 1;

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  long seconds = 600;
  long heartbeat_s = 30;
  size_t mappings = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stol(argv[i + 1]);
    if (std::strcmp(argv[i], "--heartbeat-s") == 0) heartbeat_s = std::stol(argv[i + 1]);
    if (std::strcmp(argv[i], "--mappings") == 0) mappings = std::stoul(argv[i + 1]);
  }
  hv::gateway::PrepareGrpcRuntime();
  hv::fakegw::NodeGateway gw("idle");
  // Port 0 stands for a gateway that did not start.
  if (gw.Port() == 0) {
    std::fprintf(stderr, "the Node gateway did not start (npm ci --prefix tests/node; HV_SOURCE_DIR)\n");
    return 1;
  }
  hv::gateway::Config cfg;
  cfg.addr = gw.Addr();
  cfg.device_id = "bench";
  cfg.refresh_token = "rt";
  cfg.agent_version = "bench";
  cfg.insecure = true;
  cfg.heartbeat_interval = std::chrono::seconds(heartbeat_s);
  cfg.logger = hv::log::Logger();
  auto client = std::move(hv::gateway::Client::New(std::move(cfg))).value();
  auto [ctx, cancel] = hv::Context().WithCancel();
  // The thread gets its own copy of ctx but uses client by reference, so it must be joined before
  // client goes away.
  std::thread run([&, ctx = ctx] { (void)client->Run(ctx); });
  while (gw.EventsNow("session").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const pid_t self = ::getpid();
  // The main thread does the sampling, so its id is the one handed to SampleProc to be left out.
  const auto sampler = static_cast<pid_t>(::syscall(SYS_gettid));
  std::printf("elapsed_s cpu_s cpu_pct_of_core rss_kib private_dirty_kib threads wakeups/s\n");
  // Taken once the gateway has seen the session, so the cost of starting and connecting stays out
  // of the differences below.
  const hv::testing::ProcFigures first = hv::testing::SampleProc(self, sampler);
  hv::testing::ProcFigures last = first;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  for (int step = 1; step <= 10; ++step) {
    // Ten rows evenly spread over the run: with 600 seconds, step 1 wakes at 60000 ms and step 10
    // at 600000 ms. Counting from start keeps the time spent sampling and printing from adding up.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 100 * step));
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    last = hv::testing::SampleProc(self, sampler);
    const double cpu = last.cpu_s - first.cpu_s;
    // CPU and wake-ups are averages since the first sample, not since the previous row: 0.06 s of
    // CPU after 600 s shows as 0.0100 %. Memory and threads are as they stand at this sample.
    std::printf("%9.1f %5.3f %15.4f %7ld %17ld %7d %9.2f\n", elapsed, cpu, 100.0 * cpu / elapsed,
                last.rss_kib, last.private_dirty_kib, last.threads,
                static_cast<double>(last.switches - first.switches) / elapsed);
    // Shows each row at once even when the output goes to a file or a pipe.
    std::fflush(stdout);
  }
  std::printf("over %.0f s, heartbeat every %ld s:\n", elapsed, heartbeat_s);
  std::printf("  resident       %6.1f MiB   (goal < %.0f MiB)\n", Mib(last.rss_kib), kRssGoalMib);
  std::printf("  wake-ups       %6.2f a second over %d threads   (goal < %.0f)\n",
              static_cast<double>(last.switches - first.switches) / elapsed, last.threads, kWakeupsGoal);
  std::printf("  private dirty  %6.1f MiB; cpu %.4f %% of one core\n", Mib(last.private_dirty_kib),
              100.0 * (last.cpu_s - first.cpu_s) / elapsed);
  // Read while the client is still running, so the report shows the mappings of the linked state.
  if (mappings > 0) {
    std::printf("  largest mappings:\n%s",
                hv::testing::MappingsReport(hv::testing::TopMappings(self, mappings)).c_str());
  }
  // Cancelling comes first, as Run is what the join waits for.
  cancel();
  run.join();
  // One means that the first session lasted throughout; more means that the client connected
  // again, and the figures include that work.
  std::printf("sessions opened: %zu\n", gw.EventsNow("session").size());
  return 0;
}
