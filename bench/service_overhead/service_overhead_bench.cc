// What the agent service costs while it hosts one server. A linked
// `hv-agent -headless` installs the built-in minecraft-java recipe through
// the Node gateway, from loopback publishers in a private network namespace
// (the world of tests/service_e2e), and runs the fake game server through the
// stand-in Java runtime. Then, sampling the agent process alone (/proc/<pid>:
// stat, status, smaps_rollup and every thread's status):
//
//   idle   one online server printing nothing, in the agent that installed
//          it and in a freshly started one: resident size (goal < 20 MiB),
//          private dirty memory and threads beside it, and wake-ups a
//          second over all threads (context switches; goal < 1);
//   flood  the server printing N console lines a second (default 10,000):
//          the agent's CPU time as a share of one core (goal < 2.5 %) and
//          its resident size at every tenth of the run (goal: flat).
//
// --mappings N lists the N files that hold the most resident pages after
// each phase; --threads 1 lists every thread's wake-ups over each phase. The figures of an ASan/UBSan Debug
// build are far above a release build's; pass --agent to measure another build of hv-agent.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/token_file.h"
#include "service_e2e/dashboard.h"
#include "service_e2e/world.h"
#include "support/child_process.h"
#include "support/proc_figures.h"

namespace {

namespace fs = std::filesystem;
using hv::service_e2e::Dashboard;
using hv::service_e2e::Report;
using hv::testing::ChildProcess;
using hv::testing::ProcFigures;
using hv::testing::SampleProc;
using hv::testing::TopMappings;
using Json = nlohmann::json;

constexpr char kServer[] = "srv-bench";

struct Options {
  long seconds = 20;
  long settle_s = 3;
  long lines_per_second = 10000;
  std::string agent = HV_AGENT_BIN;
  std::string fakegame = HV_FAKEGAME;
  size_t mappings = 0;   // how many of the largest mappings to list after each phase
  bool threads = false;  // list each thread's wake-ups over each phase
};

// The goals the figures are printed beside.
constexpr double kIdleRssGoalMib = 20;
constexpr double kIdleWakeupsGoal = 1;
constexpr double kFloodCpuGoalPct = 2.5;

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Each thread's context switches now, by thread id, with its name.
struct ThreadSwitches {
  std::string name;
  uint64_t switches = 0;
};
std::map<long, ThreadSwitches> SampleThreads(pid_t pid) {
  std::map<long, ThreadSwitches> out;
  const fs::path task = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(task, ec)) {
    ThreadSwitches t;
    std::ifstream(e.path() / "comm") >> t.name;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        t.switches += std::stoull(line.substr(line.find(':') + 1));
    }
    out[std::stol(e.path().filename().string())] = t;
  }
  return out;
}

std::string ThreadsReport(const std::map<long, ThreadSwitches>& first,
                          const std::map<long, ThreadSwitches>& last, double elapsed) {
  std::string out;
  for (const auto& [tid, t] : last) {
    const auto was = first.find(tid);
    const uint64_t from = was == first.end() ? 0 : was->second.switches;
    char line[128];
    std::snprintf(line, sizeof line, "    %-8ld %-16s %6.2f/s%s\n", tid, t.name.c_str(),
                  static_cast<double>(t.switches - from) / elapsed, was == first.end() ? " (new)" : "");
    out += line;
  }
  return out;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "service_overhead_bench: %s\n", why.c_str());
  std::exit(1);
}

class Bench {
 public:
  Bench(const Options& opts, const fs::path& work, const fs::path& ca_file)
      : opts_(opts), work_(work), ca_file_(ca_file) {}

  void StartAgent() {
    const int hellos = dash_.Hellos();
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{opts_.agent, "-headless"},
        std::map<std::string, std::optional<std::string>>{{"ProgramData", (work_ / "data").string()},
                                                          {"HALVORN_GATEWAY_INSECURE", "1"},
                                                          {"SSL_CERT_FILE", ca_file_.string()},
                                                          {"SENTRY_DSN", std::nullopt}},
        work_.string());
    if (!dash_.WaitUntil([&] { return dash_.HellosLocked() > hellos; })) Fail("no session: " + agent_->Err());
  }
  void StopAgent() {
    agent_->Signal(SIGINT);
    (void)agent_->Wait();
    agent_.reset();
  }

  void Command(const Json& command, const std::string& want_state) {
    const size_t from = dash_.Reports().size();
    const Json r = dash_.Run(command);
    if (!r.value("ok", false)) Fail("command failed: " + r.dump() + "\n" + agent_->Err());
    if (!dash_.WaitUntil([&] {
          const auto& reps = dash_.ReportsLocked();
          return std::any_of(reps.begin() + static_cast<long>(from), reps.end(), [&](const Report& x) {
            return x.server_id == kServer && x.status == want_state && x.source.empty();
          });
        })) {
      Fail("no " + want_state + " report\n" + agent_->Err());
    }
  }

  // Samples the agent for opts_.seconds after opts_.settle_s; prints one
  // line per tenth and a summary with the goals beside it. `flood` says
  // which goals apply: CPU and a flat resident size under a flood,
  // resident size and wake-ups idle.
  void Measure(const std::string& phase, bool flood) {
    const pid_t pid = agent_->Pid();
    std::this_thread::sleep_for(std::chrono::seconds(opts_.settle_s));
    std::printf("# %s (agent pid %d)\n%-10s %-8s %-16s %-9s %-18s %-8s %-10s %s\n", phase.c_str(),
                static_cast<int>(pid), "elapsed_s", "cpu_s", "cpu_pct_of_core", "rss_kib",
                "private_dirty_kib", "threads", "wakeups/s", "log_lines_at_gateway");
    std::fflush(stdout);
    const ProcFigures first = SampleProc(pid);
    const auto threads_first = SampleThreads(pid);
    const uint64_t lines0 = dash_.LogLineCount();
    const auto t0 = std::chrono::steady_clock::now();
    long rss_min = first.rss_kib, rss_max = first.rss_kib;
    ProcFigures last = first;
    for (int tenth = 1; tenth <= 10; ++tenth) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(opts_.seconds * 100 * tenth));
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      last = SampleProc(pid);
      const double cpu = last.cpu_s - first.cpu_s;
      rss_min = std::min(rss_min, last.rss_kib);
      rss_max = std::max(rss_max, last.rss_kib);
      std::printf("%-10.1f %-8.2f %-16.2f %-9ld %-18ld %-8d %-10.2f %llu\n", elapsed, cpu,
                  100.0 * cpu / elapsed, last.rss_kib, last.private_dirty_kib, last.threads,
                  static_cast<double>(last.switches - first.switches) / elapsed,
                  static_cast<unsigned long long>(dash_.LogLineCount() - lines0));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu_pct = 100.0 * (last.cpu_s - first.cpu_s) / elapsed;
    const double wakeups = static_cast<double>(last.switches - first.switches) / elapsed;
    std::printf("%s, over %.1f s:\n", phase.c_str(), elapsed);
    if (flood) {
      std::printf("  agent cpu          %6.2f %% of one core   (goal < %.1f %%)\n", cpu_pct,
                  kFloodCpuGoalPct);
      std::printf("  resident           %6.1f MiB first, %.1f last, min %.1f, max %.1f   (goal: flat)\n",
                  Mib(first.rss_kib), Mib(last.rss_kib), Mib(rss_min), Mib(rss_max));
    } else {
      std::printf("  resident           %6.1f MiB, min %.1f, max %.1f   (goal < %.0f MiB)\n",
                  Mib(last.rss_kib), Mib(rss_min), Mib(rss_max), kIdleRssGoalMib);
      std::printf("  wake-ups           %6.2f a second over %d threads   (goal < %.0f)\n", wakeups,
                  last.threads, kIdleWakeupsGoal);
      std::printf("  agent cpu          %6.2f %% of one core\n", cpu_pct);
    }
    std::printf("  private dirty      %6.1f MiB; threads %d; %.0f console lines/s reached the gateway\n",
                Mib(last.private_dirty_kib), last.threads,
                static_cast<double>(dash_.LogLineCount() - lines0) / elapsed);
    if (opts_.threads) {
      std::printf("  wake-ups by thread:\n%s",
                  ThreadsReport(threads_first, SampleThreads(pid), elapsed).c_str());
    }
    if (opts_.mappings > 0) {
      std::printf("  largest mappings:\n%s",
                  hv::testing::MappingsReport(TopMappings(pid, opts_.mappings)).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  Dashboard& Dash() { return dash_; }
  const std::string Err() const { return agent_ ? agent_->Err() : ""; }

 private:
  const Options& opts_;
  fs::path work_;
  fs::path ca_file_;
  Dashboard dash_{false};
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seconds") opts.seconds = std::stol(value);
    if (flag == "--settle-s") opts.settle_s = std::stol(value);
    if (flag == "--lines-per-second") opts.lines_per_second = std::stol(value);
    if (flag == "--agent") opts.agent = value;
    if (flag == "--fakegame") opts.fakegame = value;
    if (flag == "--mappings") opts.mappings = std::stoul(value);
    if (flag == "--threads") opts.threads = value != "0";
  }
  hv::fakepub::TempDir work;
  if (const std::string why = hv::service_e2e::EnterPrivateNetwork(work.Path()); !why.empty()) Fail(why);
  fs::create_directories(work.Path() / "ca");
  hv::testing::TestCA ca(work.Path() / "ca", hv::service_e2e::HostNames());
  hv::service_e2e::Internet net(ca);
  if (!net.Ok()) Fail("cannot serve HTTPS on 127.0.0.1:443");
  hv::service_e2e::PublishMojang(net);
  hv::service_e2e::PublishTemurin(
      net, hv::service_e2e::RuntimeArchive(
               opts.fakegame,
               "--players 2 --sample Steve,Alex --console-eof-continues --max-lifetime-ms 3600000"));

  ::setenv("ProgramData", (work.Path() / "data").c_str(), 1);
  hv::tokens::DeviceToken token;
  token.device_id = "dev-bench";
  token.refresh_token = "refresh-bench";
  token.obtained_at = std::chrono::system_clock::now();
  if (!hv::devicelink::StoreToken(token).ok()) Fail("cannot store the device token");

  {
    Bench bench(opts, work.Path(), ca.ca_file());
    if (bench.Dash().Port() == 0)
      Fail("the Node gateway did not start (npm ci --prefix tests/node; HV_SOURCE_DIR)");
    hv::fakepub::WriteFile(work.Path() / "data" / "Halvorn" / "config.json",
                           Json{{"gateway_addr", "127.0.0.1:" + std::to_string(bench.Dash().Port())}}.dump());

    bench.StartAgent();
    bench.Command({{"type", "COMMAND_TYPE_INSTALL"},
                   {"server_id", kServer},
                   {"recipe_id", "minecraft-java"},
                   {"config_values", {{"name", "Bench"}}},
                   {"consent", {{"eula_accepted", true}, {"consented_by", "bench"}}}},
                  "online");
    bench.Measure("idle: one online server printing nothing, in the agent that installed it", false);
    bench.Command({{"type", "COMMAND_TYPE_STOP"}, {"server_id", kServer}}, "stopped");
    bench.StopAgent();

    bench.StartAgent();
    bench.Command({{"type", "COMMAND_TYPE_START"}, {"server_id", kServer}}, "online");
    bench.Measure("idle: one online server printing nothing, in a freshly started agent", false);
    bench.Command({{"type", "COMMAND_TYPE_STOP"}, {"server_id", kServer}}, "stopped");

    // The next start of the server floods its console.
    for (const auto& e : fs::recursive_directory_iterator(work.Path() / "data" / "Halvorn" / "runtimes")) {
      if (e.path().filename() == "fakegame.args") {
        std::ofstream(e.path(), std::ios::app) << " --lines-per-second " << opts.lines_per_second << "\n";
      }
    }
    bench.Command({{"type", "COMMAND_TYPE_START"}, {"server_id", kServer}}, "online");
    bench.Measure("flood: " + std::to_string(opts.lines_per_second) + " console lines a second", true);
    bench.Command({{"type", "COMMAND_TYPE_STOP"}, {"server_id", kServer}}, "stopped");
    bench.StopAgent();
  }
  for (pid_t pid : hv::service_e2e::ProcessesUnder(work.Path())) ::kill(pid, SIGKILL);
  return 0;
}
