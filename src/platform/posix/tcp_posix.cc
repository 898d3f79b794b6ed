// TCP connections over non-blocking POSIX sockets. Every wait is a poll() on
// the socket and on a wake-up pipe that the context's end writes to, with
// the context's remaining time as the poll timeout.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "platform/internal/host_port.h"
#include "platform/tcp.h"

namespace hv::platform {
namespace {

using internal::JoinHostPort;

// Adds to the flags already set instead of replacing them. On false, errno still holds the failed
// fcntl's reason, which callers report.
bool SetNonblockingCloexec(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  int fdfl = ::fcntl(fd, F_GETFD);
  return fdfl >= 0 && ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

// The poll timeout for the context's remaining time: -1 without a deadline,
// rounded up so that the wait never ends before the deadline has passed.
int PollTimeout(const Context& ctx) {
  auto rem = ctx.Remaining();
  if (!rem) return -1;
  // With 1.2 ms left this gives 2; cutting down to 1 would wake the poll too early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
  // INT_MAX milliseconds is about 24.8 days. A longer wait just times out there, and WaitFd polls
  // again.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A pipe whose read end becomes readable when the context ends.
class Waker {
 public:
  // Both ends are non-blocking so that the wake-up write cannot stall the thread that ends the
  // context. A failure is kept in err_, and the destructor still closes whatever was opened.
  Waker() {
    int p[2];
    if (::pipe(p) == 0) {
      rd_ = p[0];
      wr_ = p[1];
      if (!SetNonblockingCloexec(rd_) || !SetNonblockingCloexec(wr_)) err_ = errno;
    } else {
      err_ = errno;
    }
  }
  ~Waker() {
    cb_ = Context::Callback();  // unregistered before the pipe goes away
    if (rd_ >= 0) ::close(rd_);
    if (wr_ >= 0) ::close(wr_);
  }
  // A copy would close the same two descriptors a second time.
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int error() const { return err_; }
  int fd() const { return rd_; }
  void Arm(const Context& ctx) {
    // The byte is never read back, so the read end stays readable once the context has ended. The
    // write's result can be ignored: a full pipe is readable already.
    cb_ = ctx.OnDone([w = wr_] {
      char c = 0;
      [[maybe_unused]] ssize_t n = ::write(w, &c, 1);
    });
  }

 private:
  int rd_ = -1;
  int wr_ = -1;
  int err_ = 0;
  Context::Callback cb_;
};

// Waits until `fd` reports one of `events`, or the context ends (its error).
Error WaitFd(const Context& ctx, int fd, short events, const char* what) {
  // A context that has already ended costs no pipe and no poll.
  if (Error e = ctx.err()) return e;
  Waker waker;
  if (waker.error() != 0) return Error(std::string(what) + ": pipe: " + std::strerror(waker.error()));
  waker.Arm(ctx);
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout(ctx));
    if (n < 0) {
      // The next turn works out the timeout anew, so signals do not stretch the wait past the
      // deadline.
      if (errno == EINTR) continue;
      return Error(std::string(what) + ": poll: " + std::strerror(errno));
    }
    // Checked before the socket's events, so an ended context wins when both are ready. After a
    // bare timeout with the context still live, the loop polls again.
    if (Error e = ctx.err()) return e;
    // Errors and hang-ups are reported by the call that follows.
    if (fds[0].revents != 0) return Error();
  }
}

}  // namespace

void TcpConn::Close() {
  // fd_ is set to kInvalid as it is handed to close, so a second Close does nothing and later
  // reads and writes report a closed connection.
  if (fd_ != kInvalid) ::close(static_cast<int>(std::exchange(fd_, kInvalid)));
}

// Tries the resolved addresses in order and returns the first that connects. A failed address only
// records its error and moves on, so the caller sees the last one.
Result<TcpConn> TcpConn::Dial(const Context& ctx, const std::string& host, uint16_t port) {
  const std::string addr = JoinHostPort(host, port);
  const std::string prefix = "dial tcp " + addr + ": ";
  if (Error e = ctx.err()) return Wrap(e, prefix);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; gai_strerror explains the other codes.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error("dial tcp: lookup " + host + ": " + why);
  }
  struct Free {
    addrinfo* p;
    ~Free() { ::freeaddrinfo(p); }
  } free_res{res};

  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      last = Error(prefix + "socket: " + std::strerror(errno));
      continue;
    }
    // conn holds the descriptor from here, so the failure paths below need no close of their own.
    TcpConn conn(fd);
    if (!SetNonblockingCloexec(fd)) {
      last = Error(prefix + "fcntl: " + std::strerror(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // EINPROGRESS is the usual answer on a non-blocking socket, and after EINTR the connection
      // also goes on in the background. Both are waited for; calling connect again would be wrong.
      if (errno != EINPROGRESS && errno != EINTR) {
        last = Error(prefix + "connect: " + std::strerror(errno));
        continue;
      }
      // Returns instead of trying the next address: once the context has ended, the others would
      // fail the same way.
      if (Error e = WaitFd(ctx, fd, POLLOUT, "connect")) return Wrap(e, prefix);
      // Writable only means that the attempt is over. SO_ERROR tells whether it worked, with 0 for
      // success.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        last = Error(prefix + "connect: " + std::strerror(soerr));
        continue;
      }
    }
    return conn;
  }
  // Each failed address sets last, so it is still empty only if the list had no entries.
  if (!last) last = Error(prefix + "no address found");
  return last;
}

// send may take part of the data: 3 of 10 bytes leaves 7 for the next turn. On an error, some
// bytes may already have gone out, and the caller is not told how many.
Error TcpConn::WriteAll(const Context& ctx, std::string_view data) {
  if (fd_ == kInvalid) return Error("write: connection closed");
  const int fd = static_cast<int>(fd_);
  while (!data.empty()) {
    if (Error e = ctx.err()) return e;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::string("write: ") + std::strerror(errno));
    HV_TRY(WaitFd(ctx, fd, POLLOUT, "write"));
  }
  return Error();
}

Result<size_t> TcpConn::ReadSome(const Context& ctx, char* buf, size_t n) {
  if (fd_ == kInvalid) return Error("read: connection closed");
  const int fd = static_cast<int>(fd_);
  for (;;) {
    if (Error e = ctx.err()) return e;
    ssize_t got = ::recv(fd, buf, n, 0);
    // Returns whatever has arrived, which may be less than n. Zero means that the peer has
    // finished sending, or that n was 0.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::string("read: ") + std::strerror(errno));
    HV_TRY(WaitFd(ctx, fd, POLLIN, "read"));
  }
}

}  // namespace hv::platform
