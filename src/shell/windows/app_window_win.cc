#include "shell/windows/app_window_win.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <utility>

#include "core/file.h"
#include "core/strings.h"
#include "platform/browser.h"
#include "platform/windows/process_util_win.h"
#include "platform/windows/text_win.h"
#include "shell/shell.h"

namespace hv::shell::internal {

namespace {

namespace fs = std::filesystem;

using platform::internal::Narrow;
using platform::internal::Widen;
using platform::internal::WinError;

std::string Utf8(const fs::path& path) { return Narrow(path.native().c_str(), path.native().size()); }

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// An App Paths value as a path: blanks around it and one pair of double
// quotes taken away.
fs::path AppPathValue(std::wstring_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return fs::path(std::wstring(value));
}

bool NamedMsEdge(const fs::path& path) {
  std::wstring name = path.filename().native();
  for (wchar_t& c : name) c = static_cast<wchar_t>(::towlower(c));
  return name == L"msedge.exe";
}

// The default value of `key` below `root` in the registry view `view`
// (REG_EXPAND_SZ expanded); nothing when there is none.
std::optional<std::wstring> RegistryDefault(HKEY root, std::wstring_view key, DWORD view) {
  const std::wstring subkey(key);
  // Without RRF_NOEXPAND a REG_EXPAND_SZ value is expanded and passes as
  // REG_SZ.
  const DWORD flags = RRF_RT_REG_SZ | view;
  DWORD bytes = 0;
  if (::RegGetValueW(root, subkey.c_str(), nullptr, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, subkey.c_str(), nullptr, flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

fs::path KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) out = path;
  ::CoTaskMemFree(path);
  return out;
}

// Starts Edge away from the agent: no handle of the agent's (its listening
// sockets among them) is passed on, it has no console, and it is not in the
// agent's console process group. Edge hands the address to its browser
// process (of this profile) and may end at once; nothing waits for it.
Error StartDetached(const fs::path& program, const std::wstring& command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return Wrap(WinError(::GetLastError()), "start " + Utf8(program) + ": ");
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace

std::optional<fs::path> FindEdge(const EdgeFacts& facts) {
  for (const std::wstring& value : facts.app_paths) {
    const fs::path path = AppPathValue(value);
    if (path.is_absolute() && NamedMsEdge(path) && facts.is_file(path)) return path;
  }
  for (const fs::path& dir : facts.program_files) {
    if (dir.empty()) continue;
    const fs::path path = dir / fs::path(std::wstring(kEdgeBelowProgramFiles));
    if (facts.is_file(path)) return path;
  }
  return std::nullopt;
}

std::wstring EdgeCommandLine(const fs::path& edge, const fs::path& profile, std::string_view url) {
  std::string line;
  platform::internal::AppendArg(line, Utf8(edge));
  if (!profile.empty()) {
    line += ' ';
    platform::internal::AppendArg(line, "--user-data-dir=" + Utf8(profile));
  }
  // A new profile would greet the user with Edge's first-run pages instead
  // of the agent's.
  line += " --no-first-run --no-default-browser-check ";
  platform::internal::AppendArg(line, "--app=" + std::string(url));
  return Widen(line);
}

Result<PageShown> OpenPage(std::string_view url, const PageOpeners& openers, const log::Logger& logger) {
  Error edge_err;
  if (std::optional<fs::path> edge = openers.find_edge()) {
    edge_err = openers.start_edge(*edge, EdgeCommandLine(*edge, openers.edge_profile(), url));
    if (!edge_err) return PageShown{.edge = *edge};
    logger.Warn("Microsoft Edge did not start; opening the page in the default browser", {{"err", edge_err}});
  } else {
    edge_err = Error("Microsoft Edge is not installed");
    logger.Warn("Microsoft Edge not found; opening the page in the default browser");
  }
  if (Error err = openers.open_browser(url)) {
    return Error("shell: the page did not open: " + edge_err.message() +
                 "; default browser: " + err.message());
  }
  return PageShown{};
}

bool IsPageWindow(std::string_view title, std::string_view image, const fs::path& edge) {
  return !edge.empty() && title == kAppName && EqualsIgnoreCase(image, Utf8(edge));
}

EdgeFacts SystemEdgeFacts() {
  EdgeFacts facts;
  const std::pair<HKEY, DWORD> keys[] = {
      {HKEY_CURRENT_USER, 0},
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
  };
  for (const auto& [root, view] : keys) {
    if (auto value = RegistryDefault(root, kEdgeAppPathsKey, view))
      facts.app_paths.push_back(std::move(*value));
  }
  facts.program_files = {KnownFolder(FOLDERID_ProgramFilesX86), KnownFolder(FOLDERID_ProgramFiles)};
  facts.is_file = IsFile;
  return facts;
}

PageOpeners SystemPageOpeners() {
  return {
      .find_edge = [] { return FindEdge(SystemEdgeFacts()); },
      .start_edge = StartDetached,
      .edge_profile =
          [] {
            const fs::path local = KnownFolder(FOLDERID_LocalAppData);
            return local.empty() ? fs::path() : local / fs::path(std::wstring(kEdgeProfileBelowLocalAppData));
          },
      .open_browser = platform::OpenInBrowser,
  };
}

}  // namespace hv::shell::internal
