// The agent's start-up configuration, read from config.json.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace hv::app {

struct Config {
  std::string mode;                   // "mode"
  std::string gateway_discovery_url;  // "gateway_discovery_url"
  std::string gateway_addr;           // "gateway_addr"
  std::string api_base_url;           // "api_base_url"
  std::string servers_dir;            // "servers_dir"
  std::string log_level;              // "log_level"

  friend bool operator==(const Config&, const Config&) = default;
};

// The service's production endpoints and the other defaults.
const Config& DefaultConfig();

// The defaults overridden field by field by the JSON object in `path`. A
// missing file gives the defaults; keys match without regard to case (an
// exact match first); unknown keys are ignored; null leaves a field alone.
Result<Config> LoadConfig(const std::filesystem::path& path);

}  // namespace hv::app
