// The agent that goes away in the survival tests (survive_test.cc): it
// starts the fake server through the standard launcher, waits until the
// server has ticked twice into its console, records the server's identity
// and exits without stopping it, as an agent being updated does.
//
//   supervisor_standin_agent <dir> [stay]
//
// The server runs in <dir> and notes in <dir>/note once a write to its
// closed console has not killed it; the identity goes to <dir>/identity
// (pid, creation time in clock ticks, executable, a line each). Exit status
// 0 when the identity is written, 1 (with the reason on stderr) otherwise.
// With "stay" it does not exit but waits to be killed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "supervisor/supervisor.h"
#include "support/supervisor_testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace hv::supervisor;
using namespace hv::supervisor::testkit;

int Fail(const std::string& why) {
  std::cerr << "stand-in agent: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "stay")) {
    return Fail("usage: supervisor_standin_agent <dir> [stay]");
  }
  const fs::path dir = argv[1];
  hv::platform::KeepBootTimeIn(dir / "data");
  Supervisor::Options options;
  options.launcher = std::make_shared<ExecLauncher>();
  auto sup = std::make_unique<Supervisor>(std::move(options));
  Console console;
  Spec spec = FakeSpec("srv", {"--native", "--tick-ms", "100", "--note", (dir / "note").string()});
  spec.dir = dir.string();
  spec.console_writer = console.Writer();
  if (auto added = sup->Add(spec); !added.ok()) return Fail("add: " + added.error().message());
  if (hv::Error e = sup->Start(hv::Context(), "srv")) return Fail("start: " + e.message());
  const Event ev = NextEvent(*sup);
  if (ev.state != State::kStarting || !ev.identity) return Fail("no starting event with an identity");
  if (!console.WaitLine("tick 2")) return Fail("the server did not tick");
  std::ofstream(dir / "identity.tmp") << ev.identity->pid << "\n"
                                      << ev.identity->created_at.time_since_epoch().count() << "\n"
                                      << ev.identity->exe << "\n";
  fs::rename(dir / "identity.tmp", dir / "identity");
  if (argc == 3) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The agent goes away; its server is left running.
  return 0;
}
