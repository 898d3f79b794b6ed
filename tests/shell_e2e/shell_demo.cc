// The desktop shell around a tiny page, for the window tests: a bridge with
// the window methods and a few test methods, and the shell on its bootstrap
// address. Writes to standard output, one line each:
//
//   bootstrap <url>        a second one-time address, for the test's own calls
//   loaded <n>             the page (re)loaded; n counts loads
//   painted <ms>           the page's first frame after load, ms after Run began
//   run returned <error>   Run is over ("" for no error); the program exits
//
// Extra bridge methods: "test.Loaded" and "test.Painted" (the page's), and
// "test.State" (the load count), "test.RequestQuit" (RequestQuit from the
// bridge's worker thread), "test.OpenUrl" [url] (OpenUrl) for the test.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "bridge/bridge.h"
#include "core/log.h"
#include "shell/shell.h"

namespace {

using nlohmann::json;

const char* const kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Halvorn</title>
<meta name="color-scheme" content="dark">
<style>
  html, body { margin: 0; height: 100%; background: #0B0E14; overflow: hidden; }
  #titlebar { height: 40px; background: #1D3557; }
  #panel { position: absolute; left: 200px; top: 200px; width: 600px; height: 300px; background: #A8DADC; }
</style></head>
<body><div id="titlebar"></div><div id="panel"></div><div id="root"></div>
<script>
  function call(name, args) {
    return fetch('/bridge/call/' + name, {method: 'POST', body: JSON.stringify(args || [])});
  }
  document.getElementById('titlebar').addEventListener('mousedown', function (e) {
    if (e.button === 0) call('hv-agent/agent/internal/ui/shell.Window.StartDrag');
  });
  call('test.Loaded').then(function () {
    requestAnimationFrame(function () { requestAnimationFrame(function () { call('test.Painted'); }); });
  });
</script></body></html>
)";

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  hv::shell::UseModule(HV_SHELL_MODULE);
  using Clock = std::chrono::steady_clock;
  hv::log::Logger logger = hv::log::Logger::ToStderr();
  std::atomic<int> loads{0};
  std::atomic<bool> painted{false};
  std::atomic<Clock::rep> run_began{0};  // Clock ticks when Run began

  hv::bridge::Methods methods = hv::shell::WindowMethods();
  methods["test.Loaded"] = [&](const hv::Context&, const json&) -> hv::Result<nlohmann::ordered_json> {
    Say("loaded " + std::to_string(++loads));
    return json(nullptr);
  };
  methods["test.Painted"] = [&](const hv::Context&, const json&) -> hv::Result<nlohmann::ordered_json> {
    if (!painted.exchange(true)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now() - Clock::time_point(Clock::duration(run_began.load())));
      Say("painted " + std::to_string(ms.count()));
    }
    return json(nullptr);
  };
  methods["test.State"] = [&](const hv::Context&, const json&) -> hv::Result<nlohmann::ordered_json> {
    return json{{"loads", loads.load()}, {"running", hv::shell::Running()}};
  };
  methods["test.RequestQuit"] = [](const hv::Context&, const json&) -> hv::Result<nlohmann::ordered_json> {
    return json(hv::shell::RequestQuit());
  };
  methods["test.OpenUrl"] = [](const hv::Context&, const json& args) -> hv::Result<nlohmann::ordered_json> {
    if (!args.is_array() || args.size() != 1 || !args[0].is_string()) return hv::Error("want one text");
    if (hv::Error err = hv::shell::OpenUrl(args[0].get<std::string>())) return err;
    return json(nullptr);
  };

  hv::bridge::Options options;
  options.logger = logger;
  hv::bridge::Server server(std::move(methods), {{"index.html", kIndexHtml}}, options);
  if (hv::Error err = server.Start()) {
    Say("run returned bridge: " + err.message());
    return 1;
  }
  auto for_test = server.BootstrapUrl();
  auto for_window = server.BootstrapUrl();
  if (!for_test || !for_window) return 1;
  Say("bootstrap " + *for_test);

  run_began = Clock::now().time_since_epoch().count();
  hv::Error err = hv::shell::Run(
      {.logger = logger, .version = "0.0.0-test", .start_url = *for_window, .on_start = {}, .next_url = {}});
  server.Stop();
  Say("run returned " + err.message());
  return err ? 1 : 0;
}
