// A cpp-httplib server on 127.0.0.1 and a random port, run on its own
// thread for the life of the object. Register routes on server() first,
// then call start().
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

namespace hv::testing {

class LoopbackServer {
 public:
  LoopbackServer() {
    // One request per connection: idle keep-alive connections would hold
    // stop() until they time out.
    server_.set_keep_alive_max_count(1);
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& Server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }

  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return Base() + std::string(path); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace hv::testing
