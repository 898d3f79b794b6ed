// A stand-in for Microsoft Edge's msedge.exe. It appends the command line it
// was started with, as one UTF-8 line, to the file named by HV_STUB_EDGE_LOG.
// Then, as an app window of Edge would, it shows a window titled with the
// page's title ("Halvorn") and appends what happens to that window ("shown",
// "minimised", "maximised", "restored", "closed", each followed by the
// window's --app address) to a file of its own, "<pid>.txt" in the folder
// named by HV_STUB_EDGE_EVENTS, until the window is closed. (It never loads
// the page: the test does that.)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// The one window's --app address, which its events name.
std::wstring app_url;

bool Append(const wchar_t* file, const std::wstring& line) {
  if (file == nullptr) return false;
  const std::wstring text = line + L"\n";
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr,
                        nullptr);
  // FILE_APPEND_DATA alone: every write lands at the end, whole, however
  // many stand-ins write at once (the C runtime's "a" mode seeks first and
  // can lose one of two lines written together).
  HANDLE h = ::CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
                  written == utf8.size();
  return ::CloseHandle(h) && ok;
}

void Event(const wchar_t* what) {
  const wchar_t* dir = _wgetenv(L"HV_STUB_EDGE_EVENTS");
  if (dir == nullptr) return;
  const std::wstring file = std::wstring(dir) + L"\\" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
  Append(file.c_str(), std::wstring(what) + L" " + app_url);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) Event(L"minimised");
      if (wp == SIZE_MAXIMIZED) Event(L"maximised");
      if (wp == SIZE_RESTORED) Event(L"restored");
      return 0;
    case WM_CLOSE:
      Event(L"closed");
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int main() {
  const wchar_t* line = ::GetCommandLineW();
  if (!Append(_wgetenv(L"HV_STUB_EDGE_LOG"), line)) return 2;
  if (const wchar_t* app = std::wcsstr(line, L"--app=")) app_url = app + 6;
  if (_wgetenv(L"HV_STUB_EDGE_EVENTS") == nullptr) return 0;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"Halvorn", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 640, 400, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return 3;
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  ::SetForegroundWindow(hwnd);
  Event(L"shown");
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}
