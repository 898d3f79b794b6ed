// Windows: the names the tray's hidden window answers to, for programs that
// drive it as the notification area and its menu do (the tests).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace hv::shell::internal {

// The class of the hidden top-level window that owns the icon. (Top-level,
// not message-only: only top-level windows hear the "TaskbarCreated"
// broadcast of a restarted Explorer.)
inline constexpr const wchar_t* kTrayWindowClass = L"HalvornAgentTray";
// The menu's commands, as WM_COMMAND identifiers.
inline constexpr WORD kOpenCommand = 1;
inline constexpr WORD kQuitCommand = 2;
// The message the notification area sends about the icon.
inline constexpr UINT kTrayMessage = WM_APP + 1;

}  // namespace hv::shell::internal
