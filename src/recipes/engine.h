// The recipe install engine: runs a recipe's install steps in order against
// one server directory, one executor per install primitive, then renders
// the recipe's configuration files.
//
// Each executor is a thin adapter: it checks its preconditions, builds the
// matching install client (or uses the one it was given), calls one client
// operation and records what later steps and the launch spec need in
// the shared ExecEnv. Consent to a game's licence terms is asked through
// ExecEnv::consent_granted and never assumed.
//
//   recipes::Engine engine = recipes::NewEngine();
//   recipes::ExecEnv env{.server_dir = dir, .runtimes_dir = rt, .cache_dir = cache};
//   env.consent_granted = [&](const std::string&) { return user_accepted; };
//   if (Error e = engine.Install(ctx, recipe, env)) ...
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "recipes/exec_env.h"
#include "recipespec/recipespec.h"

namespace hv::recipes {

// One executor per install primitive.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  // The primitive it serves ("mojang_java_server").
  virtual std::string Primitive() const = 0;
  // Runs one step. Client errors are returned unchanged; the engine wraps
  // them with the recipe, the step index and the primitive.
  virtual Error Execute(const Context& ctx, const recipespec::InstallStep& step, ExecEnv& env) const = 0;
};

// What the local boot command and the desktop install flow need of the
// engine: one operation.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Error Install(const Context& ctx, const recipespec::Recipe& recipe, ExecEnv& env) const = 0;
};

class Engine : public Installer {
 public:
  // An engine without executors; NewEngine registers the agent's ten.
  Engine() = default;

  // Adds `executor`, replacing the one registered for its primitive (which
  // keeps its place in the order).
  void Register(std::shared_ptr<const StepExecutor> executor);
  // The executor of `primitive`, or nullptr.
  const StepExecutor* Executor(std::string_view primitive) const;
  // The registered primitives, in registration order.
  const std::vector<std::string>& Primitives() const { return order_; }

  // Validates the recipe, runs its install steps in order on the caller's
  // thread (the first failure ends the install; earlier steps' effects stay
  // on disk), then renders its configuration templates. The token reaches
  // the install clients; the engine itself does not look at it.
  Error Install(const Context& ctx, const recipespec::Recipe& recipe, ExecEnv& env) const override;

 private:
  Error RenderConfig(const recipespec::Recipe& recipe, const ExecEnv& env) const;

  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<const StepExecutor>, std::less<>> executors_;
};

// The engine with the ten executors of this build, in this order:
// mojang_java_server, paper_server, fabric_server, modrinth_modpack,
// server_pack, ensure_runtime, ensure_steamcmd, steam_app_update,
// native_download, accept_eula. Each builds a default install client on
// every call.
Engine NewEngine();

// The path rule of every file the engine writes under the server
// directory: `rel` must be relative (no volume, no leading separator) and
// may not climb out. Backslashes count as separators on every platform.
// Errors: "path discipline: empty path", "path discipline: %q must be
// relative to the server directory", "path discipline: %q escapes the
// server directory", "path discipline: %q names the server directory, not a
// file" (a name that cleans to ".").
Result<std::filesystem::path> SecurePath(const std::filesystem::path& server_dir, std::string_view rel);

}  // namespace hv::recipes
