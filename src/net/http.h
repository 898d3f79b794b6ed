// The agent's HTTP client.
//
// A Client sends one request and follows redirects itself, asking its
// redirect hook before each one; the exchange of one request and one
// response is the job of a Transport (libcurl by default; tests and URL
// rewriting layers wrap or replace it). Bodies are streamed: the caller's
// sink sees the final response's status and headers first, then the body in
// pieces as they arrive, so a download is never held whole in memory.
//
//   net::Client http({.timeout = 30s});
//   auto resp = http.Get(ctx, url, {}, 8 << 20);    // body collected, at most 8 MiB
//   if (!resp.ok()) return resp.error();
//
// Errors of a request read like `Get "https://host/x": <cause>`; they are
// RequestError nodes. When the caller's context ends the cause is its
// kErrCanceled or kErrDeadlineExceeded; when the client's own time limit ends
// the request the cause is kErrDeadlineExceeded and RequestError::timeout()
// is true. An error returned by the caller's sink is returned unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace hv::net {

// Returned by a body sink to end the transfer early without an error (the
// response so far is the result), like closing a body after a limited read.
extern const Error kErrStopBody;

// Header fields in order of arrival, looked up without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of that name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty (and always for POST)
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;   // the URL that answered (the last one after redirects)
  std::string body;  // filled only by the collecting calls
};

// Where a response goes. on_head sees the status, headers and URL before
// any body byte; on_data each piece of the body. Either may return
// kErrStopBody (stop reading, success) or an error (abort; the call returns
// that error unchanged). Absent members accept everything.
struct BodySink {
  std::function<Error(const Response& head)> on_head;
  std::function<Error(std::string_view chunk)> on_data;
};

// One HTTP exchange: sends `req` and delivers its response to `sink`,
// without following redirects. Calls sink.on_head exactly once when a final
// (not 1xx) response has arrived, then on_data for each piece of the body
// (none after on_head returned kErrStopBody). Returns the empty error on
// success (also when the sink stopped early), the sink's error unchanged,
// ctx.err() when the context ended first (its deadline included), or an
// error of its own whose text names the cause only (no method or URL).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error RoundTrip(const Context& ctx, const Request& req, const BodySink& sink) = 0;
};

// The process-wide libcurl transport (thread-safe; keeps a few idle
// connections for reuse).
std::shared_ptr<Transport> DefaultTransport();

// Before following a redirect: the next request (URL already resolved,
// method and body already adjusted) and how many requests were made so far
// for this call. An error refuses the redirect; the call fails with it.
using RedirectHook = std::function<Error(const Request& next, int requests_made)>;

struct ClientOptions {
  // Whole-request time limit: connection, redirects and the whole body.
  // Zero means none.
  std::chrono::milliseconds timeout{0};
  // Absent: at most 10 requests per call ("stopped after 10 redirects").
  RedirectHook check_redirect{};
  // Absent: DefaultTransport().
  std::shared_ptr<Transport> transport{};
};

// The error of a failed request: `<Op> "<url>": <cause>`.
class RequestError : public ErrorBase {
 public:
  RequestError(std::string op, std::string url, std::string message, bool timeout)
      : ErrorBase(std::move(message)), op_(std::move(op)), url_(std::move(url)), timeout_(timeout) {}
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  // The client's own time limit ended the request.
  bool timeout() const { return timeout_; }

 private:
  std::string op_;
  std::string url_;
  bool timeout_;
};

class Client {
 public:
  Client() : Client(ClientOptions{}) {}
  explicit Client(ClientOptions options);

  // Sends `req`, following redirects, and streams the final response's
  // body to `sink`. The returned Response carries no body.
  Result<Response> Send(const Context& ctx, Request req, const BodySink& sink) const;

  // As Send(), collecting at most `limit` bytes of the body into
  // Response::body; reading stops there without an error.
  Result<Response> Fetch(const Context& ctx, Request req, uint64_t limit = kNoLimit) const;

  Result<Response> Get(const Context& ctx, std::string url, Headers headers = {},
                       uint64_t limit = kNoLimit) const;
  Result<Response> Post(const Context& ctx, std::string url, std::string body, Headers headers = {},
                        uint64_t limit = kNoLimit) const;

  std::chrono::milliseconds timeout() const { return options_.timeout; }
  const std::shared_ptr<Transport>& transport() const { return options_.transport; }

  static constexpr uint64_t kNoLimit = UINT64_MAX;

 private:
  ClientOptions options_;
};

}  // namespace hv::net
