// The install executors, one per primitive. Each holds an optional
// preconfigured install client; without one it builds the client's default
// (publisher endpoints, built-in allowlists, time limits) on every call,
// with the directories of the install environment.
//
// Every executor handed a step without its primitive's member fails with
// "<primitive>: step parameters missing".
#pragma once

#include <memory>
#include <string>

#include "install/fabric.h"
#include "install/modrinth.h"
#include "install/mojang.h"
#include "install/native.h"
#include "install/paper.h"
#include "install/serverpack.h"
#include "install/steamcmd.h"
#include "install/temurin.h"
#include "recipes/engine.h"

namespace hv::recipes {

// The vanilla server jar from Mojang; the Java major the version asks for
// becomes ExecEnv::required_java_major.
class MojangJavaServerExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::MojangClient> client;

  std::string Primitive() const override { return "mojang_java_server"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// A managed Java runtime of required_java_major (else the step's major); its
// home becomes runtime_paths["java"].
class EnsureRuntimeExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::TemurinClient> client;

  std::string Primitive() const override { return "ensure_runtime"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// Writes the licence file, only with the user's consent.
class AcceptEULAExecutor : public StepExecutor {
 public:
  std::string Primitive() const override { return "accept_eula"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// A recipe-pinned archive as the whole server directory.
class NativeDownloadExecutor : public StepExecutor {
 public:
  // Absent: NewNativeDownloadClient of the step's allowed_hosts.
  std::shared_ptr<const install::NativeDownloadClient> client;

  std::string Primitive() const override { return "native_download"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// A modded server pack; its launch jar or arguments file becomes
// runtime_paths["server_pack_jar"] / ["server_pack_args"].
class ServerPackExecutor : public StepExecutor {
 public:
  // Absent: NewServerPackClient of the step's allowed_hosts.
  std::shared_ptr<const install::ServerPackClient> client;

  std::string Primitive() const override { return "server_pack"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// The Paper server jar from PaperMC.
class PaperServerExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::PaperClient> client;

  std::string Primitive() const override { return "paper_server"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// The Fabric server launcher from the Fabric meta service.
class FabricServerExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::FabricClient> client;

  std::string Primitive() const override { return "fabric_server"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// A pinned Modrinth modpack version with its Fabric loader.
class ModrinthModpackExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::ModrinthClient> client;

  std::string Primitive() const override { return "modrinth_modpack"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// SteamCMD in the shared cache; its program becomes ExecEnv::steamcmd_exe.
// A preconfigured client keeps its own CacheDir when it has one.
class EnsureSteamCMDExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::SteamCMDClient> client;

  std::string Primitive() const override { return "ensure_steamcmd"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

// A Steam application installed or updated into the server directory by
// the SteamCMD of an earlier ensure_steamcmd step.
class SteamAppUpdateExecutor : public StepExecutor {
 public:
  std::shared_ptr<const install::SteamCMDClient> client;

  std::string Primitive() const override { return "steam_app_update"; }
  Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const override;
};

}  // namespace hv::recipes
