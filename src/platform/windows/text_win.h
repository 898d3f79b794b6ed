// Text helpers shared by the Windows sources of the platform layer: UTF-8 to
// and from the wide strings of the Win32 API, and the system's text for an
// error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace hv::platform::internal {

inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(const wchar_t* s, std::size_t len) {
  if (len == 0) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for an error code ("Access is denied.").
inline Error WinError(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = Narrow(buf, n);
    ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
      text.pop_back();
  } else {
    text = "Windows error " + std::to_string(code);
  }
  return Error(text);
}

// The system's text for the calling thread's last error.
inline Error LastError() { return WinError(::GetLastError()); }

}  // namespace hv::platform::internal
