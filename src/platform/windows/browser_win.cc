#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

#include "platform/browser.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

Error OpenInBrowser(std::string_view url) {
  const std::wstring wide = internal::Widen(url);
  HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // A value above 32 means success; on failure the thread's last error says why.
  if (reinterpret_cast<std::intptr_t>(result) <= 32) return internal::WinError(::GetLastError());
  return {};
}

}  // namespace hv::platform
