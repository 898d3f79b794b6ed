// A minimal TCP client connection whose blocking calls end when a Context
// ends: its cancellation and its deadline both cut a connect, a write or a
// read short with the context's error (kErrCanceled or kErrDeadlineExceeded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace hv::platform {

class TcpConn {
 public:
  TcpConn() = default;
  ~TcpConn();
  TcpConn(TcpConn&& other) noexcept;
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Resolves `host` (a name or an IP literal, without brackets) and connects
  // to the first of its addresses that accepts. Errors read like
  // "dial tcp 127.0.0.1:1: connect: Connection refused".
  static Result<TcpConn> Dial(const Context& ctx, const std::string& host, uint16_t port);

  // Writes all of `data`.
  Error WriteAll(const Context& ctx, std::string_view data);

  // Reads what is there, at most `n` bytes, waiting for at least one.
  // Returns 0 at the end of the stream.
  Result<size_t> ReadSome(const Context& ctx, char* buf, size_t n);

  bool IsOpen() const { return fd_ != kInvalid; }
  void Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit TcpConn(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = kInvalid;  // a file descriptor, or a SOCKET on Windows
};

}  // namespace hv::platform
