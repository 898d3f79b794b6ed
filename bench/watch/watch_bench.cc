// What the agent's watch costs while it keeps an eye on one idle online
// server: every tick asks the server for its status over the Server List
// Ping, samples its process, writes a health sample into the day's ring and
// looks at the schedules; once a minute it asks the tick rate with the
// vanilla recipe's "tick query" and reads the answer. A status responder on loopback stands in for the
// server's network side and the bench's own process for its process; the
// watch runs its ticks back to back on a clock that moves ten
// seconds a tick, so the processor time of one tick, over the ten seconds
// between real ticks, is its share of a core. Memory: the heap the watch
// holds once its history ring is open and in use.
//
//   watch_bench [--ticks N]   (default 300)
//
// Goals: under 0.2 % of one core; under 1 MB held. The figures of an
// ASan/UBSan Debug build are far above a release build's.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "slp/internal/wire.h"
#include "slp/slp.h"
#include "ui/watch_flow.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

class BenchHost : public hv::ui::WatchHost {
 public:
  BenchHost(fs::path dir, int64_t pid, std::string probe) : dir_(std::move(dir)) {
    server_.record.server_id = "srv-bench";
    server_.record.pid = pid;
    server_.record.started_at = std::chrono::system_clock::now();
    server_.state = hv::supervisor::State::kOnline;
    server_.players = 0;
    server_.probe = std::move(probe);
    server_.broadcast = "say {message}";
    auto recipe = hv::catalog::LoadEmbeddedRecipe("minecraft-java");
    if (recipe.ok() && recipe->command_channel && recipe->command_channel->tick_query) {
      auto query = hv::watch::CompiledTickQuery::Compile(*recipe->command_channel->tick_query);
      if (query.ok()) server_.tick_query = *query;
    }
  }
  std::optional<Server> Mounted() override { return server_; }
  hv::settings::WatchSettings Settings() override { return {}; }
  void PushConsole(hv::console::Kind, std::string_view) override {}
  hv::Error StopHung(std::string_view) override { return hv::Error("the bench's server never hangs"); }
  hv::Error RestartServer() override { return {}; }
  // The answer of a 1.21.4 server to "tick query", line by line.
  hv::Error SendCommand(std::string_view) override {
    for (const char* text :
         {"[12:00:00] [Server thread/INFO]: The game is running normally",
          "[12:00:00] [Server thread/INFO]: Target tick rate: 20.0 per second.",
          "Average time per tick: 1.2ms (Target: 50.0ms)",
          "[12:00:00] [Server thread/INFO]: Percentiles: P50: 1.1ms P95: 2.0ms P99: 3.4ms, "
          "sample: 100"}) {
      if (listener_) listener_(hv::console::ConsoleLine{.text = text});
    }
    return {};
  }
  std::unique_ptr<hv::ui::ConsoleSubscription> WatchConsole(
      std::function<void(const hv::console::ConsoleLine&)> on_line) override {
    struct Subscription : hv::ui::ConsoleSubscription {
      explicit Subscription(BenchHost& h) : host(h) {}
      ~Subscription() override { host.listener_ = nullptr; }
      BenchHost& host;
    };
    listener_ = std::move(on_line);
    return std::make_unique<Subscription>(*this);
  }
  hv::Error ScheduledBackup(const hv::Context&) override { return {}; }
  std::optional<hv::watch::SysTime> NewestBackup() override { return std::nullopt; }
  fs::path HistoryDir() override { return dir_; }

 private:
  fs::path dir_;
  Server server_;
  std::function<void(const hv::console::ConsoleLine&)> listener_;
};

// Answers every status request on 127.0.0.1 with one player online, as a
// Minecraft server's network thread does; one connection at a time.
class StatusResponder {
 public:
  StatusResponder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StatusResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const std::string json = R"({"version":{"name":"1.21.4","protocol":769},"players":{"max":10,"online":1},)"
                             R"("description":{"text":"bench"}})";
    const std::string body = hv::slp::internal::EncodeVarInt(0) +
                             hv::slp::internal::EncodeVarInt(static_cast<int32_t>(json.size())) + json;
    const std::string frame = hv::slp::internal::EncodeVarInt(static_cast<int32_t>(body.size())) + body;
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The handshake and the status request arrive in one write.
      char buf[512];
      if (::read(c, buf, sizeof buf) > 0) (void)!::write(c, frame.data(), frame.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  long ticks = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ticks") == 0) ticks = std::max(1L, std::atol(argv[++i]));
  }
  char tmpl[] = "/tmp/watch-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;

  StatusResponder responder;
  if (responder.Port() == 0) return 1;
  const std::string addr = "127.0.0.1:" + std::to_string(responder.Port());
  const int64_t pid = ::getpid();

  BenchHost host(dir / "health", pid, addr);
  auto now = std::make_shared<hv::watch::SysTime>(std::chrono::system_clock::now());
  const size_t heap_before = HeapInUse();
  {
    hv::ui::WatchOptions options;
    options.logger = hv::log::Logger([](std::string_view) {});
    options.now = [now] { return *now; };
    hv::ui::WatchFlow watch(host, std::move(options));
    watch.Tick(hv::Context());  // opens the history; the process's baseline
    std::chrono::nanoseconds cpu{0};
    for (long i = 0; i < ticks; ++i) {
      *now += hv::watch::kTickInterval;
      const auto before = ThreadCpu();
      watch.Tick(hv::Context());
      cpu += ThreadCpu() - before;
    }
    const size_t heap_held = HeapInUse() - std::min(HeapInUse(), heap_before);
    const double per_tick_ms =
        std::chrono::duration<double, std::milli>(cpu).count() / static_cast<double>(ticks);
    const double share_pct =
        100.0 * per_tick_ms / std::chrono::duration<double, std::milli>(hv::watch::kTickInterval).count();
    const std::vector<hv::watch::HealthSample> history = watch.History();
    std::printf("ticks                     %ld (samples kept %zu)\n", ticks, history.size());
    if (!history.empty()) {
      std::printf("tick rate read            %.1f per second, %.1f ms a tick\n", history.back().tps,
                  history.back().mspt);
    }
    std::printf("cpu per tick              %.3f ms\n", per_tick_ms);
    std::printf("share of one core         %.4f %%   (goal < 0.2 %%)\n", share_pct);
    std::printf("heap held by the watch    %.0f KB   (goal < 1024 KB)\n",
                static_cast<double>(heap_held) / 1024.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
