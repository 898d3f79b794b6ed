/*
 * Appends the fixed Halvorn names to whatever DataRoot() yields; each function asks it again, so
 * no path is cached between calls.
 */
#include "platform/paths.h"

namespace hv::platform {

namespace fs = std::filesystem;

fs::path AgentDataDir() {
  auto root = DataRoot();
  return root ? *root / "Halvorn" : fs::path(".");
}

fs::path DefaultConfigPath() {
  auto root = DataRoot();
  return root ? *root / "Halvorn" / "config.json" : fs::path("config.json");
}

fs::path DefaultRuntimesDir() {
  auto root = DataRoot();
  return root ? *root / "Halvorn" / "runtimes" : fs::path("runtimes");
}

}  // namespace hv::platform
