/*
 * Loads and unloads shared libraries through the dl functions and finds the running program's file
 * through /proc.
 */
#include <dlfcn.h>

#include "platform/shared_module.h"

namespace hv::platform {

namespace fs = std::filesystem;

std::string SharedModuleName(std::string_view base) { return std::string(base) + ".so"; }

Result<SharedModule> LoadSharedModule(const fs::path& path, const char* symbol) {
  // RTLD_NOW makes unresolved functions fail here rather than at their first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error("load " + path.string() + ": " + ::dlerror());
  // A symbol that is not found gives a null pointer, not an Error.
  return SharedModule{handle, ::dlsym(handle, symbol)};
}

void UnloadSharedModule(const SharedModule& module) {
  if (module.handle != nullptr) ::dlclose(module.handle);
}

fs::path ProgramPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

}  // namespace hv::platform
