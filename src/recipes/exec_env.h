// The install environment: created by the caller of an install, shared by
// the steps of that install and then by BuildRunSpec.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "install/download.h"

namespace hv::recipes {

// Every member has an initializer, so that designated initializers may name
// only what they set.
struct ExecEnv {
  // Set by the caller.
  std::string server_dir{};    // absolute path of the server directory
  std::string runtimes_dir{};  // managed Java runtimes
  std::string cache_dir{};     // cache shared by all servers (manifests, SteamCMD)
  // The user's configuration values by configuration key ("motd",
  // "max-players", "max_ram_mb", ...).
  std::map<std::string, std::string> config_values{};
  // Asks whether the user accepted the terms at the consent URL; consent is
  // never assumed, so an absent callback means no.
  std::function<bool(const std::string& consent_url)> consent_granted{};
  // Told how each download of the install advances (on the install's
  // thread); absent, nobody is told.
  install::DownloadProgressFunc on_download{};

  // Set by the steps.
  // Named paths for run tokens ({runtime:NAME}): "java" is the Java home;
  // "server_pack_jar" and "server_pack_args" come from a server pack.
  std::map<std::string, std::string> runtime_paths{};
  std::string steamcmd_exe{};       // left by an ensure_steamcmd step
  int64_t required_java_major = 0;  // asked for by the game version; 0 = unknown
};

}  // namespace hv::recipes
