// The executors beyond the vanilla road: native archives, server packs,
// Paper, Fabric, Modrinth modpacks and SteamCMD.
#include "recipes/executors.h"

#include <utility>

#include "core/configured.h"

namespace hv::recipes {

// Hands install steps to the clients in hv::install and carries their results forward. Each
// Execute first checks that the step holds its own parameters, then uses the preconfigured client
// or a default one, and returns a client error unchanged. Steps share state only through ExecEnv:
// a server pack leaves its launch paths in runtime_paths, and ensure_steamcmd leaves steamcmd_exe,
// without which steam_app_update refuses to run.
Error NativeDownloadExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                      ExecEnv& env) const {
  if (!step.native_download) return Error(Primitive() + ": step parameters missing");
  if (env.server_dir.empty()) return Error("native_download: no server dir configured");
  const recipespec::NativeDownloadStep& s = *step.native_download;
  // The local name hides the member, hence this->. The fallback is a lambda because the default
  // client depends on this step's hosts.
  auto client = ConfiguredOr(this->client, [&] { return install::NewNativeDownloadClient(s.allowed_hosts); });
  install::NativeAsset asset;
  asset.url = s.url;
  asset.sha256 = s.sha256;
  asset.archive_format = s.archive_format;
  asset.subdir = s.subdir;
  // The hosts travel in the asset as well, since a preconfigured client was not built from this
  // step and would not know them otherwise.
  asset.allowed_hosts = s.allowed_hosts;
  asset.size = s.size;
  return client->Install(ctx, &asset, env.server_dir);
}

Error ServerPackExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                  ExecEnv& env) const {
  if (!step.server_pack) return Error(Primitive() + ": step parameters missing");
  if (env.server_dir.empty()) return Error("server_pack: no server dir configured");
  const recipespec::ServerPackStep& s = *step.server_pack;
  auto client = ConfiguredOr(this->client, [&] { return install::NewServerPackClient(s.allowed_hosts); });
  install::ServerPackAsset asset;
  asset.url = s.url;
  asset.sha256 = s.sha256;
  asset.archive_format = s.archive_format;
  asset.subdir = s.subdir;
  asset.allowed_hosts = s.allowed_hosts;
  asset.size = s.size;
  asset.loader = s.loader;
  asset.server_jar = s.server_jar;
  auto result = client->Install(ctx, &asset, env.server_dir);
  // Returning here leaves runtime_paths untouched by a failed install.
  if (!result.ok()) return result.error();
  // Only a path the pack really has is stored. A pack with an arguments file but no launch jar
  // sets server_pack_args and adds no empty server_pack_jar.
  if (!result->launch_jar.empty()) env.runtime_paths["server_pack_jar"] = result->launch_jar;
  if (!result->args_file.empty()) env.runtime_paths["server_pack_args"] = result->args_file;
  return {};
}

Error PaperServerExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                   ExecEnv& env) const {
  if (!step.paper_server) return Error(Primitive() + ": step parameters missing");
  auto client = ConfiguredOr(this->client, install::PaperClient::Default);
  // Only the error matters here, and it is empty on success. required_java_major is not set, so
  // unless another step set it, a later ensure_runtime uses the major of its own step.
  return client->InstallServer(ctx, step.paper_server->version, env.server_dir).error();
}

Error FabricServerExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                    ExecEnv& env) const {
  if (!step.fabric_server) return Error(Primitive() + ": step parameters missing");
  auto client = ConfiguredOr(this->client, install::FabricClient::Default);
  return client->InstallServer(ctx, step.fabric_server->version, env.server_dir).error();
}

Error ModrinthModpackExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                       ExecEnv& env) const {
  if (!step.modrinth_modpack) return Error(Primitive() + ": step parameters missing");
  const recipespec::ModrinthModpackStep& s = *step.modrinth_modpack;
  auto client = ConfiguredOr(this->client, install::ModrinthClient::Default);
  // The recipe pins both the version and the SHA-512 of its mrpack file; both go to the client
  // together.
  return client->InstallModpack(ctx, s.project, s.version_id, s.mrpack_sha512, env.server_dir).error();
}

namespace {

// The executor's client, or the default one over the install's cache.
install::SteamCMDClient SteamClientFor(const std::shared_ptr<const install::SteamCMDClient>& configured,
                                       const ExecEnv& env) {
  // Works on a copy: the configured client is const and shared, so its cache_dir must not be
  // filled in place.
  install::SteamCMDClient c = configured ? *configured : install::SteamCMDClient::Default(env.cache_dir);
  if (c.cache_dir.empty()) c.cache_dir = env.cache_dir;
  return c;
}

}  // namespace

Error EnsureSteamCMDExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                      ExecEnv& env) const {
  if (!step.ensure_steamcmd) return Error(Primitive() + ": step parameters missing");
  // Checked before any client is made, because the fallback in SteamClientFor would otherwise hand
  // on an empty cache_dir.
  if (env.cache_dir.empty()) return Error("ensure_steamcmd: no cache dir configured");
  auto exe = SteamClientFor(client, env).EnsureSteamCMD(ctx);
  if (!exe.ok()) return exe.error();
  // Reached only on success. After a failure steamcmd_exe keeps its former value, which is empty
  // in a fresh ExecEnv.
  env.steamcmd_exe = exe->string();
  return {};
}

Error SteamAppUpdateExecutor::Execute(const Context& ctx, const recipespec::InstallStep& step,
                                      ExecEnv& env) const {
  if (!step.steam_app_update) return Error(Primitive() + ": step parameters missing");
  // This is how step order is enforced: the path is non-empty only once something has set it,
  // normally an ensure_steamcmd step sharing this env.
  if (env.steamcmd_exe.empty()) {
    return Error("steam_app_update: steamcmd not bootstrapped (an ensure_steamcmd step must run first)");
  }
  const recipespec::SteamAppUpdateStep& s = *step.steam_app_update;
  install::AppUpdateOptions options;
  options.app_id = s.app_id;
  options.install_dir = env.server_dir;
  options.branch = s.branch;
  // Files are verified unless the recipe says otherwise.
  options.validate = s.validate.value_or(true);
  // The client is built anew here; what links this step to the earlier one is the program path in
  // env, not a shared client object.
  return SteamClientFor(client, env).AppUpdate(ctx, env.steamcmd_exe, options);
}

}  // namespace hv::recipes
