// TCP connections over non-blocking Winsock sockets. Waits are select()
// calls of at most 50 ms between which the context is consulted, so a
// cancellation ends them promptly without a wake-up socket. select() rather
// than WSAPoll, which does not report a refused connect on older Windows.
// Link with ws2_32.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/internal/host_port.h"
#include "platform/tcp.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace hv::platform {
namespace {

using internal::JoinHostPort;

// Drops the trailing line break and full stop so the text fits inside a longer message. A code
// without a system text, say 12345, gives "winsock error 12345".
std::string WsaText(int err) {
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "winsock error " + std::to_string(err);
  return s;
}

Error Startup() {
  // rc is kept, so a failed start is reported again by later calls and not retried.
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Error("WSAStartup: " + WsaText(rc));
  return Error();
}

enum class Want { kRead, kWrite, kConnect };

// Waits until the socket is ready, or the context ends (its error).
Error WaitSocket(const Context& ctx, SOCKET s, Want want) {
  using namespace std::chrono;
  for (;;) {
    if (Error e = ctx.err()) return e;
    auto slice = duration_cast<microseconds>(milliseconds(50));
    // With 120 ms left the slices are about 50, 50 and 20 ms. Rounding up matters: 300 ns cut to 0
    // microseconds would make select return at once and the loop spin.
    if (auto rem = ctx.Remaining()) slice = std::min(slice, ceil<microseconds>(*rem));
    timeval tv{};
    tv.tv_sec = static_cast<long>(slice.count() / 1000000);
    tv.tv_usec = static_cast<long>(slice.count() % 1000000);
    // Filled afresh in each pass, because select overwrites the sets with the sockets that are
    // ready.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (want == Want::kRead) FD_SET(s, &rd);
    if (want != Want::kRead) FD_SET(s, &wr);
    if (want == Want::kConnect) FD_SET(s, &ex);  // a failed connect shows here
    int n = select(0, &rd, &wr, &ex, &tv);
    if (n == SOCKET_ERROR) return Error("select: " + WsaText(WSAGetLastError()));
    // Ready does not mean connected: a failed connect ends up here too, so Dial asks for SO_ERROR
    // afterwards. Zero is a slice that ran out, and the loop consults the context again.
    if (n > 0) return Error();
  }
}

}  // namespace

void TcpConn::Close() {
  // fd_ becomes kInvalid before the socket is closed, so a second Close does nothing and cannot
  // hit a newer socket with the same value.
  if (fd_ != kInvalid) closesocket(static_cast<SOCKET>(std::exchange(fd_, kInvalid)));
}

// Tries the addresses in the resolver's order and returns the first that connects. A failed
// connect is kept in last and the next address gets its turn; an error from WaitSocket, such as
// the context's end, gives up the whole dial.
Result<TcpConn> TcpConn::Dial(const Context& ctx, const std::string& host, uint16_t port) {
  const std::string addr = JoinHostPort(host, port);
  const std::string prefix = "dial tcp " + addr + ": ";
  if (Error e = ctx.err()) return Wrap(e, prefix);
  // Has to precede getaddrinfo, which fails until Winsock is started.
  if (Error e = Startup()) return Wrap(e, prefix);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error("dial tcp: lookup " + host + ": " + WsaText(rc));
  }
  struct Free {
    addrinfo* p;
    ~Free() { freeaddrinfo(p); }
  } free_res{res};

  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = Error(prefix + "socket: " + WsaText(WSAGetLastError()));
      continue;
    }
    TcpConn conn(static_cast<std::intptr_t>(s));
    // Set before connect, which then returns at once and leaves the waiting to WaitSocket.
    // WriteAll and ReadSome rely on the same mode.
    u_long nonblocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
      last = Error(prefix + "ioctlsocket: " + WsaText(WSAGetLastError()));
      continue;
    }
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        last = Error(prefix + "connect: " + WsaText(err));
        continue;
      }
      if (Error e = WaitSocket(ctx, s, Want::kConnect)) return Wrap(e, prefix);
      int soerr = 0;
      int len = sizeof soerr;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
        soerr = WSAGetLastError();
      }
      if (soerr != 0) {
        last = Error(prefix + "connect: " + WsaText(soerr));
        continue;
      }
    }
    return conn;
  }
  // Each failed address sets last, so it is empty here only if the list had no entries.
  if (!last) last = Error(prefix + "no address found");
  return last;
}

// Sends first and waits only when the socket takes no more. After an error part of the data may
// already be sent; the caller is not told how much.
Error TcpConn::WriteAll(const Context& ctx, std::string_view data) {
  if (fd_ == kInvalid) return Error("write: connection closed");
  const SOCKET s = static_cast<SOCKET>(fd_);
  while (!data.empty()) {
    if (Error e = ctx.err()) return e;
    // send takes an int, and the cap of 1 GiB keeps the cast exact: 3 GiB need at least three
    // sends.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    int n = send(s, data.data(), chunk, 0);
    if (n != SOCKET_ERROR) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error("write: " + WsaText(err));
    HV_TRY(WaitSocket(ctx, s, Want::kWrite));
  }
  return Error();
}

Result<size_t> TcpConn::ReadSome(const Context& ctx, char* buf, size_t n) {
  if (fd_ == kInvalid) return Error("read: connection closed");
  const SOCKET s = static_cast<SOCKET>(fd_);
  for (;;) {
    if (Error e = ctx.err()) return e;
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int got = recv(s, buf, chunk, 0);
    // Zero is a result, not an error: with n above 0 it means the peer has closed its sending
    // side.
    if (got != SOCKET_ERROR) return static_cast<size_t>(got);
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error("read: " + WsaText(err));
    HV_TRY(WaitSocket(ctx, s, Want::kRead));
  }
}

}  // namespace hv::platform
