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
  ServerPackLoader Loader;
  // Optional: the Fabric launcher jar inside the pack, relative to the
  // server directory.
  std::string ServerJar;
};

struct ServerPackResult {
  ServerPackLoader Loader;
  std::string LaunchJar;  // fabric: relative to the server directory, forward slashes
  std::string ArgsFile;   // forge, neoforge: relative to the server directory, forward slashes
};

class ServerPackClient {
 public:
  // Absent: NewNativeDownloadClient of the asset's allowlist.
  std::shared_ptr<const NativeDownloadClient> Native;

  // `asset` may be null (refused).
  Result<ServerPackResult> Install(const Context& ctx, const ServerPackAsset* asset,
                                   const std::filesystem::path& serverDir) const;
};

ServerPackClient NewServerPackClient(const HostList& allow);

// The Fabric launcher: the declared jar when there is one, else
// fabric-server-launch.jar or fabric-server-launcher.jar at the root.
Result<std::string> resolveFabricLaunchJar(const std::filesystem::path& serverDir,
                                           std::string_view serverJar);
// The single unix_args.txt of the loader's libraries tree.
Result<std::string> resolveForgeArgsFile(const std::filesystem::path& serverDir, std::string_view loader);

}  // namespace hv::install
