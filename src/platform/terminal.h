// Standard error as a terminal: whether a status line can be drawn there and
// redrawn in place ("\r", the text, then "ESC[K" to clear what is left of the
// line), and how wide it is.
//
//   POSIX:   isatty(2); the width from TIOCGWINSZ.
//   Windows: a console (_isatty, and GetConsoleMode on the standard error
//            handle, which a redirection to NUL or a file fails), whose
//            virtual-terminal processing is turned on for the escape; the
//            width from GetConsoleScreenBufferInfo.
#pragma once

namespace hv::platform {

// True when standard error is a terminal that redraws a line in place.
bool StderrIsTerminal();

// The width of the terminal on standard error in columns; 0 when unknown.
int StderrColumns();

// For the desktop mode: closes a console window that was made for this
// program alone (Windows gives a console program one when it is started
// from the Start menu or Explorer), so that no empty window stays open
// beside the tray. A console shared with a shell is kept; the programs the
// agent starts afterwards get no console window either (their input and
// output are pipes). POSIX: nothing to do.
void ReleaseOwnConsole();

}  // namespace hv::platform
