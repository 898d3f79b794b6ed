// The desktop shell. Linux: one GTK 3 window hosting a WebKitGTK 4.1 web
// view that shows the page of the bridge, and an Ayatana AppIndicator tray
// icon with the menu "Open Halvorn", separator, "Quit". Windows: a
// notification-area icon with the same menu on a hidden window of plain
// Win32, and the page in an app window of the installed Microsoft Edge (else
// the default browser), a program of its own that the user may close; "Open
// Halvorn" (or a click on the icon) opens it again.
//
// The entry's desktop mode wires it like this (the bridge also serves the
// page to browsers in headless mode, so the entry owns it):
//
//   bridge::Methods methods = ServiceMethods(...);
//   methods.merge(shell::WindowMethods());
//   bridge::Server server(std::move(methods), files, options);
//   HV_TRY(server.Start());
//   auto url = server.BootstrapUrl();           // one-time: the page's cookie
//   if (!url) return url.error();
//   Error err = shell::Run({.logger = logger, .version = version, .start_url = *url,
//                           .on_start = [&] { ui::ServiceStartup(service); },
//                           .next_url = [&] { return server.BootstrapUrl(); }});
//
// Run owns the calling thread (the UI thread) until the user quits with the
// tray's "Quit" or RequestQuit() is called. Everything else here may be called
// from any thread; GTK work is handed to the UI thread.
//
// On Linux the toolkit code lives in the module "hv-agent-shell.so", loaded by
// the first Run from beside the program or from <prefix>/lib/hv-agent/; a
// headless agent never loads it. Windows needs no module.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"

namespace hv::shell {

struct ShellOptions {
  log::Logger logger;
  // The agent's version (the application's description names it).
  std::string version;
  // What the window loads: the bridge's one-time bootstrap address.
  std::string start_url;
  // The bound service's start-up hook, called once on the UI thread when
  // the application starts (its window made, before it is shown).
  std::function<void()> on_start;
  // A new one-time address of the page, for every window opened after the
  // first where the window does not outlive its closing (Windows: each
  // "Open Halvorn" starts a new browser window, which the used start_url
  // would no longer admit). Linux keeps its one window and never calls it.
  std::function<Result<std::string>()> next_url;
};

// The application's and window's name and title, and the tray's tooltip.
inline constexpr std::string_view kAppName = "Halvorn";

// The text of every call that needs a running shell when none runs.
inline constexpr std::string_view kNotConfigured = "ui: not configured";

// Loads the toolkit module from `path` instead of the usual places (tests).
// Takes effect only before the first Run. Windows has no module file and
// ignores it.
void UseModule(const std::filesystem::path& path);

// Runs the desktop shell on this thread until the user quits or
// RequestQuit() is called; returns the toolkit's failure (no module, no
// display, a second Run at the same time) or the empty error.
Error Run(const ShellOptions& options);

// True from the moment Run has its window until it starts tearing down.
bool Running();

// The exit function after an update hand-off: asks the running shell to
// quit (on the UI thread; Run then returns) and answers true. Answers false
// when no shell runs; the caller then ends the process with status 0.
bool RequestQuit();

// Opens `url` in the user's default browser (xdg-open, detached). Only
// https, or http to a loopback address, is opened. Without a running shell:
// kNotConfigured.
Error OpenUrl(std::string_view url);

// The window controls of the frameless page, as bridge methods without
// arguments: "hv-agent/agent/internal/ui/shell.Window.Minimise",
// ".ToggleMaximise", ".Hide" and ".StartDrag". Each runs on the UI thread
// and answers when done; without a running shell each fails with
// kNotConfigured. Windows: they act on the page's Edge window in front
// ("Hide" closes it; "StartDrag" does nothing, Edge's title bar moves it),
// and fail when no such window is in front or the page is in the default
// browser.
bridge::Methods WindowMethods();

// The prefix of the window methods' names.
inline constexpr std::string_view kWindowMethodPrefix = "hv-agent/agent/internal/ui/shell.Window.";

}  // namespace hv::shell
