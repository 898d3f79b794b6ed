// A cpp-httplib server on 127.0.0.1 and a random port, run on its own
// thread for the life of the object. Register routes on Server() first,
// then call Start(). TlsLoopbackServer (tls_server.h) is the same over TLS.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace hv::testing {

// The thread and the address of a loopback server of either kind.
template <typename HttpServer>
class BasicLoopbackServer {
 public:
  ~BasicLoopbackServer() { Stop(); }
  BasicLoopbackServer(const BasicLoopbackServer&) = delete;
  BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;

  HttpServer& Server() { return server_; }

  // Listens on `port`, or on a free port when it is 0; false when the port
  // cannot be had.
  bool Start(int port = 0) {
    if (port == 0) {
      port = server_.bind_to_any_port("127.0.0.1");
    } else if (!server_.bind_to_port("127.0.0.1", port)) {
      port = -1;
    }
    if (port < 0) return false;
    port_ = port;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait for it.
    while (!server_.is_running()) std::this_thread::yield();
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string Base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view path) const { return Base() + std::string(path); }

 protected:
  // `args` construct the server ("http" takes none, "https" a certificate
  // and key file).
  template <typename... Args>
  explicit BasicLoopbackServer(std::string scheme, Args&&... args)
      : scheme_(std::move(scheme)), server_(std::forward<Args>(args)...) {
    // One request per connection: idle keep-alive connections would hold
    // stop() until they time out.
    server_.set_keep_alive_max_count(1);
  }

 private:
  std::string scheme_;
  HttpServer server_;
  std::thread thread_;
  int port_ = 0;
};

class LoopbackServer : public BasicLoopbackServer<httplib::Server> {
 public:
  LoopbackServer() : BasicLoopbackServer("http") {}
};

}  // namespace hv::testing
