// The stand-in server's system parts on Windows: Winsock for the status
// port, the module's own path for the arguments file.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
// (its own block, so that sorting keeps the order)
#include <windows.h>

#include <cstdlib>
#include <string>

#include "host.h"

namespace fakegame {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::filesystem::path ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Nothing to set: a native Windows program writing to a pipe whose reader
// is gone gets ERROR_NO_DATA from the write and carries on, and a read of a
// standard input whose writer is gone ends as the end of the input.
void PrepareConsole(bool) {}

namespace {

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Socket ListenOn(int port) {
  if (!StartWinsock()) return kNoSocket;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  // As a Windows server binds its port: nobody else may bind it too.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

Socket Accept(Socket listener) {
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

long ReadSome(Socket s, void* buf, std::size_t n) {
  return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), static_cast<int>(n), 0);
}

long WriteSome(Socket s, const void* buf, std::size_t n) {
  return ::send(static_cast<SOCKET>(s), static_cast<const char*>(buf), static_cast<int>(n), 0);
}

void CloseSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace fakegame
