// What the agent service costs while it hosts one server. A linked
// `hv-agent -headless` installs the built-in minecraft-java recipe through
// the Node gateway, from loopback publishers in a private network namespace
// (the world of tests/service_e2e), and runs the fake game server through the
// stand-in Java runtime. Then, sampling the agent process alone
// (/proc/<pid>/stat and /proc/<pid>/status):
//
//   idle   one online server printing nothing: resident size (goal < 20 MB),
//          in the agent that installed it and in a freshly started one;
//   flood  the server printing N console lines a second (default 10,000):
//          the agent's CPU time as a share of one core (goal < 2.5 %) and its
//          resident size at every tenth of the run (goal: flat).
//
// The figures of an ASan/UBSan Debug build are far above a release build's;
// pass --agent to measure another build of hv-agent.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/token_file.h"
#include "service_e2e/dashboard.h"
#include "service_e2e/world.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using hv::service_e2e::Dashboard;
using hv::service_e2e::Report;
using hv::testing::ChildProcess;
using Json = nlohmann::json;

constexpr char kServer[] = "srv-bench";

struct Options {
  long seconds = 20;
  long settle_s = 3;
  long lines_per_second = 10000;
  std::string agent = HV_AGENT_BIN;
  std::string fakegame = HV_FAKEGAME;
};

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time of `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = hv::fakepub::FileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(paren + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields after the name start at "state" (3); utime is 14, stime 15.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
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
  // line per tenth and a summary with the phase's goal.
  void Measure(const std::string& phase, const char* goal) {
    const pid_t pid = agent_->Pid();
    std::this_thread::sleep_for(std::chrono::seconds(opts_.settle_s));
    std::printf("# %s (agent pid %d)\n%-10s %-8s %-16s %-9s %s\n", phase.c_str(), static_cast<int>(pid),
                "elapsed_s", "cpu_s", "cpu_pct_of_core", "rss_kib", "log_lines_at_gateway");
    std::fflush(stdout);
    const double cpu0 = CpuSeconds(pid);
    const uint64_t lines0 = dash_.LogLineCount();
    const auto t0 = std::chrono::steady_clock::now();
    long rss_min = RssKib(pid), rss_max = rss_min;
    const long rss_first = rss_min;
    long rss_last = rss_min;
    for (int tenth = 1; tenth <= 10; ++tenth) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(opts_.seconds * 100 * tenth));
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = CpuSeconds(pid) - cpu0;
      rss_last = RssKib(pid);
      rss_min = std::min(rss_min, rss_last);
      rss_max = std::max(rss_max, rss_last);
      std::printf("%-10.1f %-8.2f %-16.2f %-9ld %llu\n", elapsed, cpu, 100.0 * cpu / elapsed, rss_last,
                  static_cast<unsigned long long>(dash_.LogLineCount() - lines0));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(pid) - cpu0;
    std::printf(
        "%s: agent cpu %.2f %% of one core over %.1f s; rss first %ld KiB, last %ld KiB, min %ld, max %ld; "
        "%.0f console lines/s reached the gateway\n  (goal: %s)\n\n",
        phase.c_str(), 100.0 * cpu / elapsed, elapsed, rss_first, rss_last, rss_min, rss_max,
        static_cast<double>(dash_.LogLineCount() - lines0) / elapsed, goal);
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
    constexpr char kIdleGoal[] = "resident under 20 MB";
    bench.Measure("idle: one online server printing nothing, in the agent that installed it", kIdleGoal);
    bench.Command({{"type", "COMMAND_TYPE_STOP"}, {"server_id", kServer}}, "stopped");
    bench.StopAgent();

    bench.StartAgent();
    bench.Command({{"type", "COMMAND_TYPE_START"}, {"server_id", kServer}}, "online");
    bench.Measure("idle: one online server printing nothing, in a freshly started agent", kIdleGoal);
    bench.Command({{"type", "COMMAND_TYPE_STOP"}, {"server_id", kServer}}, "stopped");

    // The next start of the server floods its console.
    for (const auto& e : fs::recursive_directory_iterator(work.Path() / "data" / "Halvorn" / "runtimes")) {
      if (e.path().filename() == "fakegame.args") {
        std::ofstream(e.path(), std::ios::app) << " --lines-per-second " << opts.lines_per_second << "\n";
      }
    }
    bench.Command({{"type", "COMMAND_TYPE_START"}, {"server_id", kServer}}, "online");
    bench.Measure("flood: " + std::to_string(opts.lines_per_second) + " console lines a second",
                  "under 2.5 % of one core at 10,000 lines a second, resident flat");
    bench.Command({{"type", "COMMAND_TYPE_STOP"}, {"server_id", kServer}}, "stopped");
    bench.StopAgent();
  }
  for (pid_t pid : hv::service_e2e::ProcessesUnder(work.Path())) ::kill(pid, SIGKILL);
  return 0;
}
