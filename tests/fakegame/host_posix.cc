// The stand-in server's system parts on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include "host.h"

namespace fakegame {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

void PrepareConsole(bool native) {
  if (!native) std::signal(SIGPIPE, SIG_IGN);
}

Socket ListenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen runs only once bind has succeeded; a failure of either closes fd, so no descriptor is
  // left behind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket Accept(Socket listener) {
  int fd = ::accept(static_cast<int>(listener), nullptr, nullptr);
  return fd < 0 ? kNoSocket : fd;
}

// One read may return fewer than n bytes, so callers needing all of them must loop.
long ReadSome(Socket s, void* buf, std::size_t n) { return ::read(static_cast<int>(s), buf, n); }

long WriteSome(Socket s, const void* buf, std::size_t n) { return ::write(static_cast<int>(s), buf, n); }

void CloseSocket(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace fakegame
