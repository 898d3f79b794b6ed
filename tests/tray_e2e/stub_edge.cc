// A stand-in for Microsoft Edge's msedge.exe: appends the command line it was
// started with, as one UTF-8 line, to the file named by HV_STUB_EDGE_LOG, and
// ends at once, as Edge's launcher does when it hands the address to a
// browser process that already runs.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  const wchar_t* log = _wgetenv(L"HV_STUB_EDGE_LOG");
  if (log == nullptr) return 2;
  const wchar_t* line = ::GetCommandLineW();
  const int wide = static_cast<int>(std::wcslen(line));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, line, wide, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line, wide, text.data(), n, nullptr, nullptr);
  text += '\n';
  std::FILE* f = _wfopen(log, L"ab");
  if (f == nullptr) return 3;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok ? 0 : 3;
}
