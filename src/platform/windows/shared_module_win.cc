/*
 * Loads a DLL and looks up one symbol in it, unloads it again, and finds the path of the running
 * executable.
 */
#include <windows.h>

#include <string>

#include "platform/shared_module.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace fs = std::filesystem;

std::string SharedModuleName(std::string_view base) { return std::string(base) + ".dll"; }

Result<SharedModule> LoadSharedModule(const fs::path& path, const char* symbol) {
  // Its own dependencies are looked for beside it, not in the working directory.
  HMODULE handle = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) return Wrap(internal::LastError(), "load " + path.string() + ": ");
  // A symbol that isn't found still gives a successful result, with a null symbol pointer beside a
  // live handle that the caller has to unload.
  return SharedModule{static_cast<void*>(handle), reinterpret_cast<void*>(::GetProcAddress(handle, symbol))};
}

void UnloadSharedModule(const SharedModule& module) {
  if (module.handle != nullptr) ::FreeLibrary(static_cast<HMODULE>(module.handle));
}

fs::path ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::path();
    // A truncated path returns the buffer's full size, so only a smaller count is complete: 260
    // from a buffer of 260 means trying again with 520.
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace hv::platform
