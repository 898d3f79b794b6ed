// The agent's self-update hand-off, as the agent runs it: hands the package
// to msiexec (platform::LaunchInstaller) and ends at once, as the agent
// leaves after the hand-off. Usage: msi_handoff_helper <package>. Exits 0
// when msiexec was started, 1 (with the error on standard error) when not.
#include <cstdio>
#include <filesystem>

#include "platform/installer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: msi_handoff_helper <package>\n");
    return 2;
  }
  if (hv::Error e = hv::platform::LaunchInstaller(std::filesystem::path(argv[1]))) {
    std::fprintf(stderr, "hand-off: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
