/*
 * Passes the address on unchanged, as an owned string, to the detached xdg-open launcher.
 */
#include <string>

#include "platform/browser.h"
#include "platform/internal/xdg_open.h"

namespace hv::platform {

Error OpenInBrowser(std::string_view url) { return internal::XdgOpenDetached(std::string(url)); }

}  // namespace hv::platform
