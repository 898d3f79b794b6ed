// The executors beyond the vanilla road: native archives, server packs, and
// the game servers and tools whose install clients are not in this build.
#include "recipes/executors.h"

#include <utility>

namespace hv::recipes {

Error NativeDownloadExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                      ExecEnv& env) const {
  if (!step.native_download) return Error(Primitive() + ": step parameters missing");
  if (env.server_dir.empty()) return Error("native_download: no server dir configured");
  const recipespec::NativeDownloadStep& s = *step.native_download;
  std::shared_ptr<const install::NativeDownloadClient> client = Client;
  if (!client) {
    client =
        std::make_shared<install::NativeDownloadClient>(install::NewNativeDownloadClient(s.allowed_hosts));
  }
  install::NativeAsset asset;
  asset.URL = s.url;
  asset.SHA256 = s.sha256;
  asset.ArchiveFormat = s.archive_format;
  asset.Subdir = s.subdir;
  asset.AllowedHosts = s.allowed_hosts;
  asset.Size = s.size;
  return client->Install(ctx, &asset, env.server_dir);
}

Error ServerPackExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                  ExecEnv& env) const {
  if (!step.server_pack) return Error(Primitive() + ": step parameters missing");
  if (env.server_dir.empty()) return Error("server_pack: no server dir configured");
  const recipespec::ServerPackStep& s = *step.server_pack;
  std::shared_ptr<const install::ServerPackClient> client = Client;
  if (!client)
    client = std::make_shared<install::ServerPackClient>(install::NewServerPackClient(s.allowed_hosts));
  install::ServerPackAsset asset;
  asset.URL = s.url;
  asset.SHA256 = s.sha256;
  asset.ArchiveFormat = s.archive_format;
  asset.Subdir = s.subdir;
  asset.AllowedHosts = s.allowed_hosts;
  asset.Size = s.size;
  asset.Loader = s.loader;
  asset.ServerJar = s.server_jar;
  auto result = client->Install(ctx, &asset, env.server_dir);
  if (!result.ok()) return result.error();
  if (!result->LaunchJar.empty()) env.runtime_paths["server_pack_jar"] = result->LaunchJar;
  if (!result->ArgsFile.empty()) env.runtime_paths["server_pack_args"] = result->ArgsFile;
  return {};
}

namespace {

Error notAvailable(const StepExecutor& ex, std::string_view what) {
  return Error(ex.Primitive() + ": the " + std::string(what) + " installer is not available in this build");
}

}  // namespace

Error PaperServerExecutor::Execute(const Context&, const recipespec::InstallStep& step, ExecEnv&) const {
  if (!step.paper_server) return Error(Primitive() + ": step parameters missing");
  return notAvailable(*this, "Paper");
}

Error FabricServerExecutor::Execute(const Context&, const recipespec::InstallStep& step, ExecEnv&) const {
  if (!step.fabric_server) return Error(Primitive() + ": step parameters missing");
  return notAvailable(*this, "Fabric");
}

Error ModrinthModpackExecutor::Execute(const Context&, const recipespec::InstallStep& step, ExecEnv&) const {
  if (!step.modrinth_modpack) return Error(Primitive() + ": step parameters missing");
  return notAvailable(*this, "Modrinth modpack");
}

Error EnsureSteamCMDExecutor::Execute(const Context&, const recipespec::InstallStep& step,
                                      ExecEnv& env) const {
  if (!step.ensure_steamcmd) return Error(Primitive() + ": step parameters missing");
  if (env.cache_dir.empty()) return Error("ensure_steamcmd: no cache dir configured");
  return notAvailable(*this, "SteamCMD");
}

Error SteamAppUpdateExecutor::Execute(const Context&, const recipespec::InstallStep& step,
                                      ExecEnv& env) const {
  if (!step.steam_app_update) return Error(Primitive() + ": step parameters missing");
  if (env.steamcmd_exe.empty()) {
    return Error("steam_app_update: steamcmd not bootstrapped (an ensure_steamcmd step must run first)");
  }
  return notAvailable(*this, "SteamCMD");
}

}  // namespace hv::recipes
