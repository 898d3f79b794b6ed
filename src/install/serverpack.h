// Modded Minecraft server packs: a native install of the pack's archive,
// then what the pack needs to boot: the Fabric launcher jar of a Fabric
// pack, or the one generated arguments file of a modern Forge or NeoForge
// pack. A pack's own start scripts are never run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "install/native.h"

namespace hv::install {

// "fabric", "forge" or "neoforge".
using ServerPackLoader = std::string;

struct ServerPackAsset : NativeAsset {
  ServerPackLoader loader;
  // Optional: the Fabric launcher jar inside the pack, relative to the
  // server directory.
  std::string server_jar;
};

struct ServerPackResult {
  ServerPackLoader loader;
  std::string launch_jar;  // fabric: relative to the server directory, forward slashes
  std::string args_file;   // forge, neoforge: relative to the server directory, forward slashes
};

class ServerPackClient {
 public:
  // Absent: NewNativeDownloadClient of the asset's allowlist.
  std::shared_ptr<const NativeDownloadClient> native;

  // `asset` may be null (refused).
  Result<ServerPackResult> Install(const Context& ctx, const ServerPackAsset* asset,
                                   const std::filesystem::path& server_dir) const;
};

ServerPackClient NewServerPackClient(const HostList& allow);

// The Fabric launcher: the declared jar when there is one, else
// fabric-server-launch.jar or fabric-server-launcher.jar at the root.
Result<std::string> ResolveFabricLaunchJar(const std::filesystem::path& server_dir,
                                           std::string_view server_jar);
// The single unix_args.txt of the loader's libraries tree (on Windows its
// win_args.txt, where the pack has one).
Result<std::string> ResolveForgeArgsFile(const std::filesystem::path& server_dir, std::string_view loader);

}  // namespace hv::install
