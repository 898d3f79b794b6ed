/*
 * Keeps executors in a map keyed by primitive name and drives an install through them. Install
 * looks up the executor for each step and hands every one the same ExecEnv, which is how a value
 * recorded by one step reaches a later one. RenderConfig then reads the user's values from that
 * environment and writes files whose paths have passed through SecurePath. The registry has no
 * lock of its own, so registration belongs before the engine is shared between threads.
 */
#include "recipes/engine.h"

#include <optional>
#include <utility>

#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "recipes/executors.h"
#include "recipes/templater.h"

namespace hv::recipes {

namespace fs = std::filesystem;

void Engine::Register(std::shared_ptr<const StepExecutor> executor) {
  std::string name = executor->Primitive();
  auto [it, added] = executors_.insert_or_assign(name, std::move(executor));
  // Only a primitive new to the map is appended, so replacing an executor leaves no duplicate name
  // in the list.
  if (added) order_.push_back(it->first);
}

// The pointer is borrowed from the map; a later Register for the same primitive can leave it
// dangling.
const StepExecutor* Engine::Executor(std::string_view primitive) const {
  auto it = executors_.find(primitive);
  return it == executors_.end() ? nullptr : it->second.get();
}

Error Engine::Install(const Context& ctx, const recipespec::Recipe& recipe, ExecEnv& env) const {
  // Nothing is touched for a recipe that does not validate.
  if (Error e = recipe.Validate()) return Wrapf(e, "recipes: {}: ", recipe.id);

  // The steps run on this thread; their downloads tell the caller how they go.
  std::optional<install::DownloadProgressScope> progress;
  // Held in an optional declared outside the condition, so the scope covers the whole loop and
  // ends on every return path.
  if (env.on_download) progress.emplace(env.on_download);
  for (size_t i = 0; i < recipe.install.size(); ++i) {
    const recipespec::InstallStep& step = recipe.install[i];
    const std::string name = step.Primitive();
    const StepExecutor* executor = Executor(name);
    // Looked up only when the step is reached: if step 2 has no executor, steps 0 and 1 have
    // already run.
    if (executor == nullptr) {
      return Errorf("recipes: {}: step {} uses primitive {} not implemented by this agent build", recipe.id,
                    i, Quote(name));
    }
    if (Error e = executor->Execute(ctx, step, env)) {
      return Wrapf(e, "recipes: {}: step {} ({}): ", recipe.id, i, name);
    }
  }
  // Rendered last, so a template replaces a file of the same path that a step put there.
  return RenderConfig(recipe, env);
}

// Each template is rendered from this install's values and replaces the
// file: settings changed by hand in it are overwritten.
Error Engine::RenderConfig(const recipespec::Recipe& recipe, const ExecEnv& env) const {
  for (const recipespec::ConfigTemplate& t : recipe.config_templates) {
    if (t.format != "properties") {
      return Errorf("recipes: {}: config template format {} not implemented by this agent build", recipe.id,
                    Quote(t.format));
    }
    // Rendering comes before any disk access for this template, so a failure here leaves its
    // existing file untouched; templates handled earlier stay written.
    auto contents = RenderProperties(t.path, t.format, t.fields, env.config_values);
    if (!contents.ok()) return Wrapf(contents.error(), "recipes: {}: render {}: ", recipe.id, t.path);
    auto dest = SecurePath(env.server_dir, t.path);
    if (!dest.ok()) return Wrapf(dest.error(), "recipes: {}: ", recipe.id);
    if (Error e = MakeDirs(dest->parent_path()))
      return Wrapf(e, "recipes: {}: write {}: ", recipe.id, t.path);
    if (Error e = AtomicWrite(*dest, *contents, kFileMode)) {
      return Wrapf(e, "recipes: {}: write {}: ", recipe.id, t.path);
    }
  }
  return {};
}

Result<fs::path> SecurePath(const fs::path& server_dir, std::string_view rel) {
  HV_ASSIGN_OR_RETURN(std::string cleaned, CleanRelativeFile(rel, rel));
  return JoinCleaned(server_dir, cleaned);
}

// Install finds executors by name, so this order shows only in Primitives().
Engine NewEngine() {
  Engine e;
  e.Register(std::make_shared<MojangJavaServerExecutor>());
  e.Register(std::make_shared<PaperServerExecutor>());
  e.Register(std::make_shared<FabricServerExecutor>());
  e.Register(std::make_shared<ModrinthModpackExecutor>());
  e.Register(std::make_shared<ServerPackExecutor>());
  e.Register(std::make_shared<EnsureRuntimeExecutor>());
  e.Register(std::make_shared<EnsureSteamCMDExecutor>());
  e.Register(std::make_shared<SteamAppUpdateExecutor>());
  e.Register(std::make_shared<NativeDownloadExecutor>());
  e.Register(std::make_shared<AcceptEULAExecutor>());
  return e;
}

}  // namespace hv::recipes
