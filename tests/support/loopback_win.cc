// Windows: the same loopback probes over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "support/loopback.h"

namespace hv::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

// Winsock is started once for the process and left started.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

int FreePort() {
  StartWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  // Without SO_EXCLUSIVEADDRUSE another socket could share the port while
  // this one holds it; the kernel's pick is what matters here.
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::closesocket(s);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  StartWinsock();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    const sockaddr_in a = Loopback(port);
    const bool up = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::closesocket(s);
    if (up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace hv::testing
