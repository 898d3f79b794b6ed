// Ports on the loopback interface for tests that start their own peers.
#pragma once

#include <chrono>

namespace hv::testing {

// A port nobody listens on just now (the kernel's pick for a bound, then
// closed, socket on 127.0.0.1).
int FreePort();

// Waits until a TCP connection to 127.0.0.1:`port` succeeds; false when it
// did not within `limit` (a ceiling against hangs, not a timing).
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace hv::testing
