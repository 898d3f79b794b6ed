// What a TCP connection does the same way on every platform: moving it, and
// the address text its errors show.
#include "platform/tcp.h"

#include <utility>

#include "platform/internal/host_port.h"

namespace hv::platform {

namespace internal {

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace internal

TcpConn::~TcpConn() { Close(); }

TcpConn::TcpConn(TcpConn&& other) noexcept : fd_(std::exchange(other.fd_, kInvalid)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, kInvalid);
  }
  return *this;
}

}  // namespace hv::platform
