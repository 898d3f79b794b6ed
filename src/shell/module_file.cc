// Linux: the toolkit module is a file, loaded on the first Run from beside
// the program or from <prefix>/lib/hv-agent/.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/shared_module.h"
#include "shell/internal/module.h"

namespace hv::shell::internal {

namespace {

namespace fs = std::filesystem;

std::string ModuleFile() { return platform::SharedModuleName(kModuleBase); }

// Where the module may be: beside the program (a build tree), or in the
// program's private library folder (the package: /usr/bin/hv-agent with
// /usr/lib/hv-agent/hv-agent-shell.so).
std::vector<fs::path> Candidates() {
  const fs::path self = platform::ProgramPath();
  if (self.empty()) return {};
  const fs::path dir = self.parent_path();
  return {dir / ModuleFile(), dir.parent_path() / "lib" / "hv-agent" / ModuleFile()};
}

Result<const Module*> Open(const fs::path& path) {
  auto loaded = platform::LoadSharedModule(path, kModuleEntry);
  if (!loaded.ok()) return Wrap(loaded.error(), "shell: ");
  using Entry = const Module* (*)();
  auto entry = reinterpret_cast<Entry>(loaded.value().symbol);
  const Module* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->abi != kModuleAbi) {
    platform::UnloadSharedModule(loaded.value());
    return Error(fmt::format("shell: {} is not a desktop module of this agent", path.string()));
  }
  // Never closed: the toolkit keeps threads and callbacks in it until the
  // process ends.
  return module;
}

}  // namespace

Result<const Module*> LoadModule(const fs::path& chosen) {
  std::vector<fs::path> paths = chosen.empty() ? Candidates() : std::vector<fs::path>{chosen};
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    return Open(path);
  }
  return Error(fmt::format("shell: the desktop module {} is not installed", ModuleFile()));
}

}  // namespace hv::shell::internal
