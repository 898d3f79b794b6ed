// Which addresses the shell hands to the user's browser.
#pragma once

#include <string_view>

namespace hv::shell::internal {

// True for an https address with a host, and for an http address whose host
// is a loopback address ("localhost", 127.0.0.0/8, [::1]). The host is taken
// after any user part, so "http://127.0.0.1@example.com/" is not loopback.
bool BrowserUrlAllowed(std::string_view url);

}  // namespace hv::shell::internal
