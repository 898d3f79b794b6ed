// Shared modules the program loads at run time (the desktop shell's toolkit
// half), and where the program itself lives. POSIX: dlopen and
// /proc/self/exe; Windows: LoadLibraryW and GetModuleFileNameW.
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hv::platform {

// The file name of the module called `base` here: "<base>.so" or
// "<base>.dll".
std::string SharedModuleName(std::string_view base);

struct SharedModule {
  void* handle = nullptr;  // the system's
  void* symbol = nullptr;  // the address LoadSharedModule looked up; null when it has none
};

// Loads the module at `path` and looks up `symbol` in it; the module stays
// loaded until UnloadSharedModule. Errors: "load <path>: <the system's
// text>".
Result<SharedModule> LoadSharedModule(const std::filesystem::path& path, const char* symbol);
void UnloadSharedModule(const SharedModule& module);

// The program's own file; empty when it cannot be read.
std::filesystem::path ProgramPath();

}  // namespace hv::platform
