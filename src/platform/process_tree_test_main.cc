// The program the process-tree tests (and the Windows process tests) run.
//   exit <code> <text>  prints its working directory, a line feed and <text>,
//                       then exits with <code>
//   tree <dir>          starts a copy of itself that waits ("hang"), records
//                       the copy's pid in <dir>/child.pid, and waits too
//   job <dir>           as tree, with the copy placed in a kill-on-close job
//                       (as the agent places the relay client)
//   echo                answers each line of its standard input with
//                       "got <line>"; "exit <code>" ends it with <code>
//   hang                waits
// Named msiexec.exe it stands in for the system's installer: it appends its
// arguments, one a line, to the file named by HV_MSIEXEC_RECORD.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/kill_on_close.h"
#include "platform/process.h"
#include "platform/shared_module.h"

namespace {

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string name = fs::path(argv[0]).filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "msiexec.exe" || name == "msiexec") {
    const char* record = std::getenv("HV_MSIEXEC_RECORD");
    if (record == nullptr) return 3;
    std::ofstream out(record, std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 4) {
    std::cout << fs::current_path().string() << "\n" << argv[3] << std::flush;
    return std::stoi(argv[2]);
  }
  if ((mode == "tree" || mode == "job") && argc == 3) {
    hv::platform::LaunchOptions o;
    o.exe = hv::platform::ProgramPath().string();
    o.args = {"hang"};
    o.kill_with_agent = mode == "job";
    auto child = hv::platform::Child::Start(o);
    if (!child.ok()) {
      std::cerr << child.error().message() << "\n";
      return 2;
    }
    std::unique_ptr<hv::platform::KillOnCloseJob> job;
    if (mode == "job") {
      auto assigned = hv::platform::AssignKillOnCloseJob(child.value()->Pid());
      if (!assigned.ok()) {
        std::cerr << assigned.error().message() << "\n";
        return 2;
      }
      job = std::move(assigned.value());
    }
    // The line first: a test that cancels once the pid file is there has
    // the line in its pipe by then.
    std::cout << "started\n" << std::flush;
    const fs::path dir = argv[2];
    std::ofstream(dir / "child.pid.tmp") << child.value()->Pid();
    fs::rename(dir / "child.pid.tmp", dir / "child.pid");
    WaitForever();
  }
  if (mode == "echo") {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.rfind("exit ", 0) == 0) return std::stoi(line.substr(5));
      std::cout << "got " << line << "\n" << std::flush;
    }
    return 0;
  }
  if (mode == "hang") WaitForever();
  std::cerr << "usage: exit <code> <text> | tree <dir> | job <dir> | echo | hang\n";
  return 2;
}
