#include <windows.h>

#include <io.h>

#include <cstdio>

#include "platform/terminal.h"

namespace hv::platform {

bool StderrIsTerminal() {
  // _isatty also answers true for NUL, which is a character device; only a
  // console has a console mode.
  if (_isatty(_fileno(stderr)) == 0) return false;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == INVALID_HANDLE_VALUE || err == nullptr || ::GetConsoleMode(err, &mode) == 0) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Consoles before Windows 10 do not clear to the end of a line.
  return ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void ReleaseOwnConsole() {
  // The console's processes: this one alone when Windows made the console
  // for it; more when it was started from a shell's console.
  DWORD processes[2] = {};
  if (::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
}

}  // namespace hv::platform
