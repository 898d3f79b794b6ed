// The toolkit half of the desktop shell. On Linux GTK, WebKitGTK and the tray
// library live in a shared module, "hv-agent-shell.so", that only the desktop
// mode loads: a headless agent never maps them (they would cost it tens of
// megabytes of memory). The module takes the agent's own code (core,
// platform, bridge) from the program that loads it, which exports it. On
// Windows the toolkit is the system's own (user32, shell32) and is built into
// the program.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "shell/shell.h"

namespace hv::shell::internal {

// Raised whenever Module or ShellOptions changes shape; a module of another
// shape is refused.
inline constexpr int kModuleAbi = 3;
inline constexpr const char* kModuleEntry = "hv_shell_module";
// The module's file is this name with the platform's suffix
// (platform::SharedModuleName): "hv-agent-shell.so" here.
inline constexpr std::string_view kModuleBase = "hv-agent-shell";

// What the module offers; the public functions of shell.h forward to it.
struct Module {
  int abi;
  Error (*run)(const ShellOptions& options);
  bool (*running)();
  bool (*request_quit)();
  // Runs one window control ("Minimise", "ToggleMaximise", "Hide",
  // "StartDrag") on the UI thread and answers when it is done.
  Error (*window_call)(const Context& ctx, std::string_view control);
};

// The toolkit: Linux loads the module file `chosen` (UseModule), else the
// first one found beside the program or in its private library folder;
// Windows answers the one built into the program. Called once, under the
// loader's lock; the answer is kept for good.
Result<const Module*> LoadModule(const std::filesystem::path& chosen);

}  // namespace hv::shell::internal

// The module's one entry point, looked up by kModuleEntry.
extern "C" const hv::shell::internal::Module* hv_shell_module();
