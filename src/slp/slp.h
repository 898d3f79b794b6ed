// Client of the Minecraft Java Edition Server List Ping: one TCP connection
// per call, a handshake into the status state, one status request, one
// status response. It never logs in and sends nothing else. Used as the
// readiness probe of a starting server and as its player counter.
//
//   auto [ctx, cancel] = hv::Context().WithTimeout(5s);
//   hv::Result<hv::slp::Status> st = hv::slp::Ping(ctx, "127.0.0.1:25565");
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace hv::slp {

// One status answer.
struct Status {
  int64_t online = 0;                   // players.online
  int64_t max = 0;                      // players.max
  std::string version;                  // version.name
  int64_t protocol = 0;                 // version.protocol
  std::string motd;                     // the description as plain text
  std::vector<std::string> players;     // players.sample[].name, in the server's order
  std::chrono::nanoseconds latency{0};  // from just before connecting until the answer was parsed
};

// Asks the server at `address` ("host:port") for its status. The context
// bounds the whole exchange: it cancels the connect, and its deadline limits
// every read and write. There is no time limit of its own.
Result<Status> Ping(const Context& ctx, std::string_view address);

// The end of the input, and the end of it in the middle of something.
extern const Error kErrEof;            // "EOF"
extern const Error kErrUnexpectedEof;  // "unexpected EOF"

}  // namespace hv::slp
