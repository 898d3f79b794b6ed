// The desktop shell on Windows, in plain Win32: a hidden top-level window
// owns the notification-area icon (Shell_NotifyIconW) and its menu ("Open
// Halvorn", separator, "Quit"); the page opens in Edge (app_window_win.h).
// All of it runs on the thread that runs Run; other threads post to the
// window.
#include "shell/windows/tray_win.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "platform/process.h"
#include "platform/windows/text_win.h"
#include "shell/internal/icons.h"
#include "shell/internal/module.h"
#include "shell/windows/app_window_win.h"

namespace hv::shell {

namespace {

namespace fs = std::filesystem;

using platform::internal::Narrow;
using platform::internal::Widen;
using platform::internal::WinError;

constexpr UINT kIconId = 1;
// The tray icon's sizes, rendered at build time; the one for the system's
// small-icon size is used.
constexpr int kIconSizes[] = {16, 20, 24, 32, 48};

// The icon of `size` pixels or the next larger one (the largest when none
// is); null when it does not decode.
HICON TrayIcon(int size) {
  int chosen = kIconSizes[std::size(kIconSizes) - 1];
  for (int s : kIconSizes) {
    if (s >= size) {
      chosen = s;
      break;
    }
  }
  const auto& icons = internal::Icons();
  auto it = icons.find("hv-agent-" + std::to_string(chosen) + ".png");
  if (it == icons.end()) return nullptr;
  // Icon images may be PNG data; CreateIconFromResourceEx takes them as they
  // are.
  auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(it->second.data()));
  return ::CreateIconFromResourceEx(bits, static_cast<DWORD>(it->second.size()), TRUE, 0x00030000, chosen,
                                    chosen, LR_DEFAULTCOLOR);
}

// Whether `hwnd` is an app window of the page in the Edge at `edge`. Reads
// the title without sending the window a message (a hung Edge cannot hang
// the caller).
bool IsPageWindowHandle(HWND hwnd, const fs::path& edge) {
  wchar_t title[64];
  const int n = ::InternalGetWindowText(hwnd, title, static_cast<int>(std::size(title)));
  DWORD pid = 0;
  if (::GetWindowThreadProcessId(hwnd, &pid) == 0) return false;
  Result<platform::ProcessIdentity> who = platform::QueryProcessIdentity(pid);
  return who.ok() &&
         internal::IsPageWindow(Narrow(title, static_cast<std::size_t>(std::max(n, 0))), who->exe, edge);
}

// Closes every app window of the page in the Edge at `edge` (as its own
// close button would).
void ClosePageWindows(const fs::path& edge) {
  if (edge.empty()) return;
  struct Search {
    const fs::path* edge;
    std::vector<HWND> found;
  } search{&edge, {}};
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        if (::IsWindowVisible(hwnd) && IsPageWindowHandle(hwnd, *s->edge)) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  for (HWND hwnd : search.found) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

// The running shell's window and the Edge its page opened in, shared with
// the threads that post to it and the page's window controls.
class TrayState {
 public:
  static TrayState& Get() {
    static TrayState* state = new TrayState();  // never destroyed: other threads may ask until exit
    return *state;
  }
  bool Claim() {
    std::lock_guard lock(mu_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  void Open(HWND hwnd) {
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
  }
  void Close() {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
    claimed_ = false;
    edge_.clear();
  }
  // The Edge the page last opened in; empty while it opened only in the
  // default browser.
  void SetEdge(fs::path edge) {
    std::lock_guard lock(mu_);
    edge_ = std::move(edge);
  }
  fs::path Edge() {
    std::lock_guard lock(mu_);
    return edge_;
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return hwnd_ != nullptr;
  }
  // Posts the menu's command to the window; false when no shell runs.
  bool Post(WORD command) {
    std::lock_guard lock(mu_);
    return hwnd_ != nullptr && ::PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(command, 0), 0) != FALSE;
  }

 private:
  TrayState() = default;
  std::mutex mu_;
  bool claimed_ = false;
  HWND hwnd_ = nullptr;
  fs::path edge_;
};

// The hidden window, its icon and menu. Lives on Run's stack.
class Tray {
 public:
  explicit Tray(const ShellOptions& options) : options_(options) {}
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  Error Create();
  HWND Window() const { return hwnd_; }
  // "Open Halvorn": the page in a new window (the first with the start
  // address, later ones with a new one-time address each).
  void OpenPage();

 private:
  void ShowIcon();
  void ShowMenu(POINT at);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  const ShellOptions& options_;
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool version4_ = false;  // the notification area speaks NOTIFYICON_VERSION_4
  bool opened_once_ = false;
};

Tray::~Tray() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  if (menu_ != nullptr) ::DestroyMenu(menu_);
  if (icon_ != nullptr) ::DestroyIcon(icon_);
}

Error Tray::Create() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = internal::kTrayWindowClass;
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Wrap(WinError(::GetLastError()), "shell: window class: ");
  }
  // Explorer broadcasts this when it starts (again): every icon is then to
  // be added anew.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  const std::wstring title = Widen(kAppName);
  hwnd_ = ::CreateWindowExW(0, internal::kTrayWindowClass, title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                            nullptr, instance, this);
  if (hwnd_ == nullptr) return Wrap(WinError(::GetLastError()), "shell: tray window: ");
  // An agent run as administrator still hears the Explorer of the user.
  if (taskbar_created_ != 0) ::ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);

  menu_ = ::CreatePopupMenu();
  if (menu_ == nullptr || !::AppendMenuW(menu_, MF_STRING, internal::kOpenCommand, L"Open Halvorn") ||
      !::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr) ||
      !::AppendMenuW(menu_, MF_STRING, internal::kQuitCommand, L"Quit")) {
    return Wrap(WinError(::GetLastError()), "shell: tray menu: ");
  }
  ::SetMenuDefaultItem(menu_, internal::kOpenCommand, FALSE);
  ShowIcon();
  return {};
}

void Tray::ShowIcon() {
  if (icon_ != nullptr) ::DestroyIcon(icon_);
  icon_ = TrayIcon(::GetSystemMetrics(SM_CXSMICON));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = internal::kTrayMessage;
  // IDI_APPLICATION, the system's application icon, when ours does not decode.
  nid.hIcon = icon_ != nullptr ? icon_ : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
  const std::wstring tip = Widen(kAppName);
  tip.copy(nid.szTip, std::size(nid.szTip) - 1);
  // After an Explorer restart the old icon is gone; after a change of the
  // display's scale it is still there and is replaced.
  ::Shell_NotifyIconW(NIM_DELETE, &nid);
  if (!::Shell_NotifyIconW(NIM_ADD, &nid)) {
    // No notification area yet (Explorer not started): the icon comes with
    // its "TaskbarCreated".
    options_.logger.Warn("tray icon not shown: no notification area yet");
    return;
  }
  nid.uVersion = NOTIFYICON_VERSION_4;
  version4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
  options_.logger.Info("tray icon shown");
}

void Tray::ShowMenu(POINT at) {
  // The menu closes when the user clicks elsewhere only if its owner is the
  // foreground window; the empty message after it lets the menu go.
  ::SetForegroundWindow(hwnd_);
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, hwnd_, nullptr);
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
}

void Tray::OpenPage() {
  std::string url = options_.start_url;
  if (opened_once_ && options_.next_url) {
    Result<std::string> next = options_.next_url();
    if (!next.ok()) {
      options_.logger.Error("page not opened", {{"err", next.error()}});
      return;
    }
    url = std::move(*next);
  }
  opened_once_ = true;
  Result<internal::PageShown> shown = internal::OpenPage(url, internal::SystemPageOpeners(), options_.logger);
  if (!shown.ok()) {
    options_.logger.Error("page not opened", {{"err", shown.error()}});
    return;
  }
  // A page that fell back to the default browser leaves the Edge windows
  // opened before still the page's.
  if (!shown->edge.empty()) TrayState::Get().SetEdge(shown->edge);
  options_.logger.Info("page opened", {{"in", shown->edge.empty() ? "default browser" : "Microsoft Edge"}});
}

LRESULT Tray::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    ShowIcon();
    return 0;
  }
  switch (msg) {
    case internal::kTrayMessage: {
      // Version 4: the event in the low word of lParam, the anchor point in
      // wParam. Older: the mouse message itself, the point is the cursor's.
      const UINT event = version4_ ? LOWORD(lp) : static_cast<UINT>(lp);
      POINT at{};
      if (version4_) {
        at = {GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
      } else {
        ::GetCursorPos(&at);
      }
      if (version4_ ? (event == NIN_SELECT || event == NIN_KEYSELECT) : event == WM_LBUTTONUP) {
        OpenPage();
      } else if (event == (version4_ ? WM_CONTEXTMENU : WM_RBUTTONUP)) {
        ShowMenu(at);
      }
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == internal::kOpenCommand) {
        OpenPage();
      } else if (LOWORD(wp) == internal::kQuitCommand) {
        ::DestroyWindow(hwnd_);
      }
      return 0;
    case WM_DESTROY: {
      // The page's windows go with the shell (the agent is leaving).
      ClosePageWindows(TrayState::Get().Edge());
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = hwnd_;
      nid.uID = kIconId;
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      hwnd_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    }
    default:
      return ::DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

LRESULT CALLBACK Tray::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* tray = static_cast<Tray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    tray->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray));
  }
  auto* tray = reinterpret_cast<Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tray == nullptr || tray->hwnd_ == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  return tray->Handle(msg, wp, lp);
}

Error TrayRun(const ShellOptions& options) {
  TrayState& state = TrayState::Get();
  if (!state.Claim()) return Error("shell: already running");
  // ShellExecuteW (the default browser) wants a single-threaded apartment.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  {
    Tray tray(options);
    if (Error err = tray.Create()) {
      state.Close();
      if (SUCCEEDED(com)) ::CoUninitialize();
      return err;
    }
    state.Open(tray.Window());
    options.logger.Info(
        "desktop shell starting",
        {{"toolkit", "Win32 notification icon, page in Microsoft Edge or the default browser"}});
    if (options.on_start) options.on_start();
    tray.OpenPage();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    state.Close();
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return {};
}

bool TrayRunning() { return TrayState::Get().Running(); }

bool TrayRequestQuit() { return TrayState::Get().Post(internal::kQuitCommand); }

// The page's own window controls act on the window the user clicked them
// in: the one in front, when it is an app window of the page in the Edge the
// page opened in. "Hide" closes it (the agent stays in the tray; "Open
// Halvorn" opens a new one). "StartDrag" does nothing: Edge's own title bar
// moves its window, and Edge holds the press the page saw.
Error TrayWindowCall(const Context&, std::string_view control) {
  if (!TrayRunning()) return Error(std::string(kNotConfigured));
  if (control != "Minimise" && control != "ToggleMaximise" && control != "Hide" && control != "StartDrag") {
    return Error("shell: no window control " + Quote(control));
  }
  const fs::path edge = TrayState::Get().Edge();
  if (edge.empty()) return Error("shell: the page is in the default browser, whose windows are the user's");
  if (control == "StartDrag") return {};
  HWND front = ::GetForegroundWindow();
  if (front == nullptr || !IsPageWindowHandle(front, edge)) {
    return Error("shell: no window of the page is in front");
  }
  if (control == "Minimise") {
    ::ShowWindowAsync(front, SW_MINIMIZE);
  } else if (control == "ToggleMaximise") {
    ::ShowWindowAsync(front, ::IsZoomed(front) ? SW_RESTORE : SW_MAXIMIZE);
  } else {
    ::PostMessageW(front, WM_CLOSE, 0, 0);
  }
  return {};
}

constexpr internal::Module kModule = {
    .abi = internal::kModuleAbi,
    .run = TrayRun,
    .running = TrayRunning,
    .request_quit = TrayRequestQuit,
    .window_call = TrayWindowCall,
};

}  // namespace

namespace internal {

Result<const Module*> LoadModule(const std::filesystem::path&) { return &kModule; }

}  // namespace internal
}  // namespace hv::shell
