#include "recipes/engine.h"

#include <utility>

#include "core/file.h"
#include "core/format.h"
#include "install/paths.h"
#include "recipes/executors.h"
#include "recipes/templater.h"

namespace hv::recipes {

namespace fs = std::filesystem;

void Engine::Register(std::shared_ptr<const StepExecutor> executor) {
  std::string name = executor->Primitive();
  auto [it, added] = executors_.insert_or_assign(name, std::move(executor));
  if (added) order_.push_back(it->first);
}

const StepExecutor* Engine::Executor(std::string_view primitive) const {
  auto it = executors_.find(primitive);
  return it == executors_.end() ? nullptr : it->second.get();
}

Error Engine::Install(const Context& ctx, const recipespec::Recipe& recipe, ExecEnv& env) const {
  // Nothing is touched for a recipe that does not validate.
  if (Error e = recipe.Validate()) return wrapf(e, "recipes: {}: ", recipe.id);

  for (size_t i = 0; i < recipe.install.size(); ++i) {
    const recipespec::InstallStep& step = recipe.install[i];
    const std::string name = step.Primitive();
    const StepExecutor* executor = Executor(name);
    if (executor == nullptr) {
      return errorf("recipes: {}: step {} uses primitive {} not implemented by this agent build", recipe.id,
                    i, quote(name));
    }
    if (Error e = executor->Execute(ctx, step, env)) {
      return wrapf(e, "recipes: {}: step {} ({}): ", recipe.id, i, name);
    }
  }
  return renderConfig(recipe, env);
}

// Each template is rendered from this install's values and replaces the
// file: settings changed by hand in it are overwritten.
Error Engine::renderConfig(const recipespec::Recipe& recipe, const ExecEnv& env) const {
  for (const recipespec::ConfigTemplate& t : recipe.config_templates) {
    if (t.format != "properties") {
      return errorf("recipes: {}: config template format {} not implemented by this agent build", recipe.id,
                    quote(t.format));
    }
    auto contents = RenderProperties(t.path, t.format, t.fields, env.config_values);
    if (!contents.ok()) return wrapf(contents.error(), "recipes: {}: render {}: ", recipe.id, t.path);
    auto dest = securePath(env.server_dir, t.path);
    if (!dest.ok()) return wrapf(dest.error(), "recipes: {}: ", recipe.id);
    if (Error e = make_dirs(dest->parent_path()))
      return wrapf(e, "recipes: {}: write {}: ", recipe.id, t.path);
    if (Error e = atomic_write(*dest, *contents, kFileMode)) {
      return wrapf(e, "recipes: {}: write {}: ", recipe.id, t.path);
    }
  }
  return {};
}

Result<fs::path> securePath(const fs::path& serverDir, std::string_view rel) {
  if (rel.empty()) return Error("path discipline: empty path");
  // The Windows rules on every platform: a recipe written for Windows must
  // not escape anywhere else either.
  const std::string slashed = install::toSlash(rel);
  if (slashed.front() == '/' || install::hasVolumeName(slashed)) {
    return Error("path discipline: " + quote(rel) + " must be relative to the server directory");
  }
  const std::string cleaned = install::cleanSlashPath(slashed);
  if (install::escapesRoot(cleaned)) {
    return Error("path discipline: " + quote(rel) + " escapes the server directory");
  }
  // A file named "." (or "a/..") would be the server directory itself, and
  // its temporary file would land beside it, outside.
  if (cleaned == ".") {
    return Error("path discipline: " + quote(rel) + " names the server directory, not a file");
  }
  return install::joinCleaned(serverDir, cleaned);
}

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
