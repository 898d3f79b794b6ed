// The page bridge: the loopback HTTP server that serves the desktop page and
// carries its calls and events.
//
//   POST /bridge/call/<method>   body: JSON array of arguments
//                                answer: {"result": ...} or {"error": "<text>"}
//   GET  /bridge/events          one Server-Sent Events stream per page; every
//                                Emit() goes to every open stream
//   GET  /bridge/open?token=T    one-time bootstrap: sets the secret cookie and
//                                redirects to the page's clean address
//   GET  /<anything else>        the built front end, from memory
//
// One loopback address is bound, on a free port: an address of 127.0.0.0/8
// drawn anew for each launch, not 127.0.0.1. Browsers scope cookies by host,
// not by port, so the page's cookie then reaches no other service of this
// machine (they listen on 127.0.0.1, or on an address of their own); only
// when the drawn address cannot be bound is 127.0.0.1 used. Calls and the
// event stream need the per-launch secret (the HttpOnly, host-only cookie the
// bootstrap sets, or the X-Bridge-Secret header); every request must name the
// bound address as its Host and may carry no other Origin. The secret and the
// bootstrap tokens are never logged.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"

namespace hv::bridge {

// A bound method: the page's arguments in, a JSON result or an error out. The
// context ends when the bridge stops. Several calls may run at once.
// Results and event payloads keep their members in the order they were
// written (records have a documented key order).
using Method = std::function<Result<nlohmann::ordered_json>(const Context& ctx, const nlohmann::json& args)>;

// The methods the page may call, by the name it calls them with. Nothing else
// answers.
using Methods = std::map<std::string, Method, std::less<>>;

// The built front end: path below the web root ("index.html",
// "assets/app.js") to the file's bytes.
using Files = std::map<std::string, std::string, std::less<>>;

// The global the bridge defines, in the served index.html, for pages whose
// request carried the secret: the page's sign that it runs inside the desktop
// window and can use the bridge.
inline constexpr std::string_view kMarkerGlobal = "__HALVORN_HOST__";

// The request header that may carry the secret instead of the cookie.
inline constexpr std::string_view kSecretHeader = "X-Bridge-Secret";

// The file in the data directory that holds the page's address with an unused
// bootstrap token.
inline constexpr std::string_view kUiUrlFile = "ui-url";

// The address the bridge falls back to when the drawn one cannot be bound.
inline constexpr std::string_view kFallbackHost = "127.0.0.1";

// A random address of 127.0.0.0/8 in dotted form, "127.a.b.c" with a in
// 1..254, b in 0..255 and c in 1..254: never 127.0.0.0/16 (127.0.0.1, and the
// 127.0.0.53 and 127.0.1.1 of name services), nor an address that ends in 0
// or 255.
Result<std::string> RandomLoopbackAddress();

// The fully qualified name the page calls a service method by.
inline constexpr std::string_view kServicePath = "hv-agent/agent/internal/ui.AgentService.";
std::string QualifiedName(std::string_view method);

struct Options {
  // Draws the loopback address Start() binds. Default: RandomLoopbackAddress.
  std::function<Result<std::string>()> listen_address;
  // Where the ui-url file is written; empty: no file.
  std::filesystem::path data_dir;
  // Where a bootstrap address leads.
  std::string start_path = "/?embed=1";
  // Events held for one stream that has not taken them yet; past this the
  // stream loses its oldest ones.
  std::size_t event_queue = 256;
  // Open event streams at most; a new one ends the oldest.
  std::size_t max_event_streams = 8;
  // The server's threads start when requests come, at most
  // max_event_streams + 8 at once; one with nothing to do ends after this.
  std::chrono::milliseconds worker_linger = std::chrono::seconds(10);
  // An idle event stream sends a comment this often, which finds pages that
  // went away.
  std::chrono::milliseconds heartbeat = std::chrono::seconds(15);
  // How long a write to a page may wait for the page to read.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  // How long a request that has begun may take to arrive whole.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
  // Largest call body.
  std::size_t max_body = 1 << 20;
  log::Logger logger;
};

class Server {
 public:
  Server(Methods methods, Files files, Options options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the drawn loopback address (127.0.0.1 when that fails) on a free
  // port, draws the secret, starts serving and writes the ui-url file. Call
  // once.
  Error Start();

  // Ends every event stream, cancels running calls, stops serving, joins the
  // server's threads and removes the ui-url file. Idempotent.
  void Stop();

  // Sends the event to every open page. Never waits for a page.
  void Emit(std::string_view name, const nlohmann::ordered_json& payload);

  // "http://<host>:<port>" (empty before Start).
  std::string Address() const;
  // The bound address, "127.a.b.c" (empty before Start).
  std::string Host() const;
  int Port() const;

  // A new one-time address (after Start) that admits its first visitor and
  // lands on `path` (the start path when empty).
  Result<std::string> BootstrapUrl(std::string_view path = {});

  // Open event streams.
  std::size_t EventStreams() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::bridge
