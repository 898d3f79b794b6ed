// Drives the agent's tray window as the notification area and its menu do:
//   tray_poke find             exit 0 when the tray window exists, 1 if not
//   tray_poke click            a left click on the icon (NIN_SELECT, as the
//                              notification area of NOTIFYICON_VERSION_4
//                              reports it)
//   tray_poke click-old        the same from an older notification area
//                              (WM_LBUTTONUP)
//   tray_poke open | quit      the menu's "Open Halvorn" or "Quit"
//   tray_poke taskbar-created  Explorer's broadcast after it (re)starts
// Each command other than find exits 1 when there is no tray window.
#include "shell/windows/tray_win.h"

#include <shellapi.h>

#include <cstring>

int main(int argc, char** argv) {
  using namespace hv::shell::internal;
  if (argc != 2) return 2;
  HWND tray = ::FindWindowW(kTrayWindowClass, nullptr);
  if (tray == nullptr) return 1;
  const char* what = argv[1];
  BOOL sent = TRUE;
  if (std::strcmp(what, "find") == 0) {
  } else if (std::strcmp(what, "click") == 0) {
    // NOTIFYICON_VERSION_4: the event in the low word, the icon's id above.
    sent = ::PostMessageW(tray, kTrayMessage, 0, MAKELPARAM(NIN_SELECT, 1));
  } else if (std::strcmp(what, "click-old") == 0) {
    sent = ::PostMessageW(tray, kTrayMessage, 1, WM_LBUTTONUP);
  } else if (std::strcmp(what, "open") == 0) {
    sent = ::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kOpenCommand, 0), 0);
  } else if (std::strcmp(what, "quit") == 0) {
    sent = ::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kQuitCommand, 0), 0);
  } else if (std::strcmp(what, "taskbar-created") == 0) {
    // Broadcast, as Explorer does: only top-level windows hear it.
    sent = ::PostMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  } else {
    return 2;
  }
  return sent ? 0 : 3;
}
