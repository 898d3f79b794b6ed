// The public side of the desktop shell: loads the toolkit on the first Run
// (internal::LoadModule) and forwards to it. Until a module is loaded nothing runs, and every
// call answers as it does without a window.
#include <filesystem>
#include <mutex>
#include <string>

#include "core/format.h"
#include "platform/browser.h"
#include "shell/internal/module.h"
#include "shell/internal/url_policy.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: fontconfig's and JavaScriptCore's caches (and the
// accessibility bus connection libdbus keeps) live until the process ends and
// are never freed by design; leaks reported from inside them are theirs, not
// the shell's. Everything else is still checked. (The sanitizer reads this
// from the program, not from the module.)
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n";
}
#endif

namespace hv::shell {

namespace {

namespace fs = std::filesystem;

struct Loader {
  std::mutex mu;
  fs::path chosen;                           // UseModule's path, if any
  const internal::Module* module = nullptr;  // once loaded, for good
};

Loader& State() {
  static Loader* loader = new Loader();
  return *loader;
}

Result<const internal::Module*> Load() {
  Loader& loader = State();
  std::lock_guard lock(loader.mu);
  if (loader.module != nullptr) return loader.module;
  HV_ASSIGN_OR_RETURN(loader.module, internal::LoadModule(loader.chosen));
  return loader.module;
}

const internal::Module* Loaded() {
  Loader& loader = State();
  std::lock_guard lock(loader.mu);
  return loader.module;
}

bridge::Method WindowControl(std::string control) {
  return [control = std::move(control)](const Context& ctx,
                                        const nlohmann::json&) -> Result<nlohmann::ordered_json> {
    const internal::Module* module = Loaded();
    if (module == nullptr) return Error(std::string(kNotConfigured));
    if (Error err = module->window_call(ctx, control)) return err;
    return nlohmann::ordered_json(nullptr);
  };
}

}  // namespace

void UseModule(const std::filesystem::path& path) {
  Loader& loader = State();
  std::lock_guard lock(loader.mu);
  loader.chosen = path;
}

Error Run(const ShellOptions& options) {
  HV_ASSIGN_OR_RETURN(const internal::Module* module, Load());
  return module->run(options);
}

bool Running() {
  const internal::Module* module = Loaded();
  return module != nullptr && module->running();
}

bool RequestQuit() {
  const internal::Module* module = Loaded();
  return module != nullptr && module->request_quit();
}

Error OpenUrl(std::string_view url) {
  if (!Running()) return Error(std::string(kNotConfigured));
  if (!internal::BrowserUrlAllowed(url)) {
    return Error("ui: refusing to open " + Quote(url) + ": only https, or http to this computer");
  }
  return platform::OpenInBrowser(url);
}

bridge::Methods WindowMethods() {
  const std::string prefix(kWindowMethodPrefix);
  bridge::Methods methods;
  for (const char* control : {"Minimise", "ToggleMaximise", "Hide", "StartDrag"}) {
    methods.emplace(prefix + control, WindowControl(control));
  }
  return methods;
}

}  // namespace hv::shell
