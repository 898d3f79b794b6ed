/*
 * Asks the kernel whether standard error is a terminal and how wide; 0 columns means unknown.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace hv::platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ReleaseOwnConsole() {}

}  // namespace hv::platform
