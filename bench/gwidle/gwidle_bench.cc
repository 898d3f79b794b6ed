// CPU and memory of an idle linked agent: one gateway session, heartbeats
// only, against the Node gateway in a process of its own (so that the
// figures are the client's alone).
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fakegw/node_gateway.h"
#include "gateway/gwclient.h"

namespace {

long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 600;
  long heartbeat_s = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stol(argv[i + 1]);
    if (std::strcmp(argv[i], "--heartbeat-s") == 0) heartbeat_s = std::stol(argv[i + 1]);
  }
  hv::fakegw::NodeGateway gw("idle");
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
  std::thread run([&, ctx = ctx] { (void)client->Run(ctx); });

  std::printf("elapsed_s cpu_s cpu_pct_of_core rss_kib\n");
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  long rss_first = 0, rss_last = 0;
  double cpu_pct = 0;
  for (int step = 1; step <= 10; ++step) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 100 * step));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpu0;
    cpu_pct = 100.0 * cpu / elapsed;
    rss_last = RssKib();
    if (step == 1) rss_first = rss_last;
    std::printf("%9.1f %5.3f %15.4f %7ld\n", elapsed, cpu, cpu_pct, rss_last);
    std::fflush(stdout);
  }
  cancel();
  run.join();
  std::printf("sessions opened: %zu\n", gw.EventsNow("session").size());
  std::printf(
      "cpu %.4f %% of one core (goal < 1 %%); rss %ld KiB at the first tenth, %ld KiB at the last "
      "(goal: flat, under 12 MB)\n",
      cpu_pct, rss_first, rss_last);
  return 0;
}
