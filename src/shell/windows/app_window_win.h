// Windows: where the page is shown. The WebView2 control is not available to
// this build, so the page opens in an app window of the installed Microsoft
// Edge ("msedge --app=<address>": a window of its own, without tabs or an
// address bar), with a profile of the agent's own; without Edge, in the
// user's default browser.
//
// The rules (where Edge is, the command line, the fallback) are pure
// functions over what the system answered, so that they are tested without
// the system; OpenPage puts them together with the real registry, folders
// and process creation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/result.h"

namespace hv::shell::internal {

// The registry key, below HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, whose
// default value names Edge's program (the one ShellExecute("msedge") runs).
inline constexpr std::wstring_view kEdgeAppPathsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// Edge's program below a Program Files folder.
inline constexpr std::wstring_view kEdgeBelowProgramFiles = L"Microsoft\\Edge\\Application\\msedge.exe";
// The agent's Edge profile, below the user's local application data.
inline constexpr std::wstring_view kEdgeProfileBelowLocalAppData = L"Halvorn\\Edge";

// What the system says about Edge, gathered by SystemEdgeFacts.
struct EdgeFacts {
  // The App Paths values found, most preferred first (the user's key, then
  // the machine's 64-bit and 32-bit views), environment references already
  // expanded.
  std::vector<std::wstring> app_paths;
  // Program Files folders, most preferred first ("Program Files (x86)",
  // where Edge installs, then "Program Files").
  std::vector<std::filesystem::path> program_files;
  // True when `path` names an existing file (not a folder).
  std::function<bool(const std::filesystem::path&)> is_file;
};

// Edge's program: the first App Paths value that, once surrounding blanks
// and one pair of double quotes are taken away, is an absolute path to an
// existing file named msedge.exe; else the first Program Files folder that
// holds Microsoft\Edge\Application\msedge.exe. Nothing when neither does.
std::optional<std::filesystem::path> FindEdge(const EdgeFacts& facts);

// The command line that opens `url` in an app window of Edge at `edge`, with
// the profile in `profile` (none when empty: Edge's default profile), each
// argument quoted as CommandLineToArgvW reads it back:
//   "<edge>" --user-data-dir=<profile> --no-first-run
//   --no-default-browser-check --app=<url>
std::wstring EdgeCommandLine(const std::filesystem::path& edge, const std::filesystem::path& profile,
                             std::string_view url);

// The ways of showing the page, in the order OpenPage tries them.
struct PageOpeners {
  // Edge's program, if installed.
  std::function<std::optional<std::filesystem::path>()> find_edge;
  // Starts Edge with this command line (detached; returns without waiting).
  std::function<Error(const std::filesystem::path& edge, const std::wstring& command_line)> start_edge;
  // The agent's Edge profile folder; empty when the user's local
  // application data is unknown.
  std::function<std::filesystem::path()> edge_profile;
  // Opens `url` in the default browser.
  std::function<Error(std::string_view url)> open_browser;
};

// Where OpenPage showed the page: in Edge (which program), or in the
// default browser (`edge` empty).
struct PageShown {
  std::filesystem::path edge;
};

// Shows `url`: in Edge when it is installed and starts; else, saying why in
// a warning, in the default browser. When neither opens the page the error
// names both causes. The address is never logged (it carries a one-time
// token).
Result<PageShown> OpenPage(std::string_view url, const PageOpeners& openers, const log::Logger& logger);

// Whether a top-level window with this title, of a process whose program is
// `image`, is an app window of the page in the Edge at `edge`: Edge titles an
// app window with the page's title alone ("Halvorn"), its browser windows
// with more. Never true without Edge (`edge` empty): the default browser's
// windows are the user's.
bool IsPageWindow(std::string_view title, std::string_view image, const std::filesystem::path& edge);

// The openers of this system: the registry, the known folders, a detached
// CreateProcessW that passes on no handle, and ShellExecuteW "open".
PageOpeners SystemPageOpeners();

// What this system says about Edge (see EdgeFacts).
EdgeFacts SystemEdgeFacts();

}  // namespace hv::shell::internal
