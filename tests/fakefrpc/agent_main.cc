// A miniature agent: runs a relay Manager with one grant and the given
// client program, prints "client <pid>" once the client runs, and then
// waits until it is killed. The kill-on-agent-death test kills it with
// SIGKILL and watches the client.
//
//   hv_relay_agent <client program> <config dir>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "relay/manager.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hv_relay_agent <client program> <config dir>\n");
    return 2;
  }
  hv::relay::ManagerOptions options;
  options.binary_path = argv[1];
  options.config_dir = argv[2];
  options.logger = hv::log::Logger::ToStderr();
  hv::relay::Manager manager(options);
  hv::relay::Grant grant{
      .server_addr = "127.0.0.1",
      .server_port = 7000,
      .slug = "brave-otter-1234",
      .token = "secret",
      .protocol = "",
      .ports = {{.name = "game", .proto = "tcp", .remote_port = 25565, .local_port = 25565}}};
  if (hv::Error e = manager.Apply(hv::Context(), grant)) {
    std::fprintf(stderr, "apply: %s\n", e.message().c_str());
    return 1;
  }
  while (manager.ClientPid() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("client %lld\n", static_cast<long long>(manager.ClientPid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
