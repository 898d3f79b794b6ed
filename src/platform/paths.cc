#include "platform/paths.h"

namespace hv::platform {

namespace fs = std::filesystem;

fs::path agent_data_dir() {
  auto root = data_root();
  return root ? *root / "Halvorn" : fs::path(".");
}

fs::path default_config_path() {
  auto root = data_root();
  return root ? *root / "Halvorn" / "config.json" : fs::path("config.json");
}

fs::path default_runtimes_dir() {
  auto root = data_root();
  return root ? *root / "Halvorn" / "runtimes" : fs::path("runtimes");
}

}  // namespace hv::platform
