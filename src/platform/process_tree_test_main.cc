// The program the process-tree tests run.
//   exit <code> <text>  prints its working directory, a line feed and <text>,
//                       then exits with <code>
//   tree <dir>          starts a copy of itself that waits ("hang"), records
//                       the copy's pid in <dir>/child.pid, and waits too
//   hang                waits
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/shared_module.h"

namespace {

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 4) {
    std::cout << fs::current_path().string() << "\n" << argv[3] << std::flush;
    return std::stoi(argv[2]);
  }
  if (mode == "tree" && argc == 3) {
    hv::platform::LaunchOptions o;
    o.exe = hv::platform::ProgramPath().string();
    o.args = {"hang"};
    auto child = hv::platform::Child::Start(o);
    if (!child.ok()) {
      std::cerr << child.error().message() << "\n";
      return 2;
    }
    const fs::path dir = argv[2];
    std::ofstream(dir / "child.pid.tmp") << child.value()->Pid();
    fs::rename(dir / "child.pid.tmp", dir / "child.pid");
    std::cout << "started\n" << std::flush;
    WaitForever();
  }
  if (mode == "hang") WaitForever();
  std::cerr << "usage: exit <code> <text> | tree <dir> | hang\n";
  return 2;
}
