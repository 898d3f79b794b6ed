// Arbitrary bytes as a game server's answer to a status request: the client
// reads them from a real loopback connection (frame length, packet id,
// string length, JSON), and whatever it accepts holds valid UTF-8 only. The
// same bytes go to the status decoder directly, so that mutations of the
// JSON reach it without the framing in the way.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/utf8.h"
#include "fuzz/support/fuzz_support.h"
#include "slp/internal/wire.h"
#include "slp/slp.h"

namespace {

using hv::fuzzing::Fail;

// One listening socket for the whole run.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Fail("cannot listen on loopback");
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  // Accepts one connection, sends `answer`, ends its side and reads what
  // the client sends until it closes.
  void Serve(std::string_view answer) const {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    while (!answer.empty()) {
      const ssize_t n = ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      answer.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(conn, SHUT_WR);
    char buf[4096];
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
  }

  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

void CheckText(std::string_view what, std::string_view text) {
  if (!hv::ValidUtf8(text)) Fail("status text is not UTF-8", what);
}

void CheckStatus(const hv::slp::Status& st) {
  CheckText("version", st.version);
  CheckText("motd", st.motd);
  for (const std::string& p : st.players) CheckText("player", p);
  if (st.motd.find("\xC2\xA7") != std::string::npos) Fail("legacy code left in the motd", st.motd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Listener kListener;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::thread server([&] { kListener.Serve(input); });
  auto [ctx, cancel] = hv::Context().WithTimeout(std::chrono::seconds(10));
  auto status = hv::slp::Ping(ctx, kListener.address());
  server.join();
  if (status.ok()) CheckStatus(*status);

  if (auto direct = hv::slp::internal::DecodeStatus(input); direct.ok()) CheckStatus(*direct);
  CheckText("description", hv::slp::internal::FlattenDescription(input));
  const std::string stripped = hv::slp::internal::StripLegacyCodes(input);
  if (stripped.find("\xC2\xA7") != std::string::npos) Fail("legacy code left", stripped);
  return 0;
}
