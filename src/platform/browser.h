// Opening an address in the user's default browser.
//
//   Windows: ShellExecuteW with the verb "open".
//   Linux:   xdg-open <url>, found on PATH, in a new session with standard
//            input, output and error on /dev/null; the opener outlives the
//            agent and never lingers as its zombie.
//
// The caller decides which addresses may be opened; this only opens.
#pragma once

#include <string_view>

#include "core/error.h"

namespace hv::platform {

// Hands `url` to the desktop's browser and returns without waiting for it.
// Linux: "xdg-open not found at <PATH>: <cause>" when PATH holds no
// executable xdg-open; a start failure is returned as it is.
Error OpenInBrowser(std::string_view url);

}  // namespace hv::platform
