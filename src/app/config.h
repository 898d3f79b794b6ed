// The agent's start-up configuration, read from config.json.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace hv::app {

struct Config {
  std::string Mode;                 // "mode"
  std::string GatewayDiscoveryURL;  // "gateway_discovery_url"
  std::string GatewayAddr;          // "gateway_addr"
  std::string APIBaseURL;           // "api_base_url"
  std::string ServersDir;           // "servers_dir"
  std::string LogLevel;             // "log_level"

  friend bool operator==(const Config&, const Config&) = default;
};

// The service's production endpoints and the other defaults.
const Config& DefaultConfig();

// The defaults overridden field by field by the JSON object in `path`. A
// missing file gives the defaults; keys match without regard to case (an
// exact match first); unknown keys are ignored; null leaves a field alone.
Result<Config> loadConfig(const std::filesystem::path& path);

}  // namespace hv::app
