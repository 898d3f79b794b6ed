#include "net/http.h"

#include <algorithm>

#include "core/cleanup.h"
#include "core/errorf.h"
#include "core/format.h"
#include "core/strings.h"
#include "net/url.h"

namespace hv::net {

const Error kErrStopBody("net: body reading stopped");

// --- Headers ---------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// --- Client ----------------------------------------------------------------

namespace {

constexpr int kDefaultMaxRequests = 10;

// "GET" -> "Get", as request errors name the operation.
std::string OpName(std::string_view method) {
  std::string out = AsciiStrToLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Error WrapRequestError(const std::string& op, const std::string& url, const Error& cause,
                       bool timeout = false, std::string_view suffix = {}) {
  std::string msg = op + " " + Quote(url) + ": " + cause.message();
  msg += suffix;
  return Error::MakeWithCause<RequestError>(cause, op, url, std::move(msg), timeout);
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names are tokens; values carry no line breaks or NULs (either
// would let a value smuggle extra header lines into the request).
Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Error("net/http: invalid header field name " + Quote(name));
    }
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return Error("net/http: invalid header field value for " + Quote(name));
      }
    }
  }
  return {};
}

Error CheckMethod(std::string_view method) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return Error("net/http: invalid method " + Quote(method));
  }
  return {};
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials go along to the same host or its sub-domains only.
bool KeepsCredentials(const std::string& first_host, const std::string& next_host) {
  if (EqualsIgnoreCase(first_host, next_host)) return true;
  if (next_host.size() <= first_host.size()) return false;
  std::string_view tail = std::string_view(next_host).substr(next_host.size() - first_host.size());
  return next_host[next_host.size() - first_host.size() - 1] == '.' && EqualsIgnoreCase(tail, first_host);
}

// Refuses what no transport should be handed: a bad method, URL, scheme,
// host or header field. Answers the URL's host.
Result<std::string> CheckRequest(const Request& req) {
  if (Error e = CheckMethod(req.method)) return e;
  auto parsed = ParseUrl(req.url);
  if (!parsed.ok()) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error("unsupported protocol scheme " + Quote(parsed->scheme));
  }
  if (parsed->host.empty()) return Error("no Host in request URL");
  if (Error e = CheckHeaders(req.headers)) return e;
  return parsed->host;
}

// What one hop of a request brought back.
struct Hop {
  Response head;
  bool got_head = false;
  bool redirect = false;  // a redirect with a Location; its body was not read
  Error sink_error;       // the caller's sink failed (not kErrStopBody)
};

// Sends `req` once through `transport`. A redirect's head stops the
// transfer; any other response goes on to the caller's `sink`.
Error SendHop(Transport& transport, const Context& ctx, const Request& req, const BodySink& sink, Hop& hop) {
  BodySink hop_sink;
  hop_sink.on_head = [&](const Response& r) -> Error {
    hop.head.status = r.status;
    hop.head.headers = r.headers;
    hop.head.url = req.url;
    hop.got_head = true;
    if (IsRedirectStatus(r.status) && r.headers.Has("Location")) {
      hop.redirect = true;
      return kErrStopBody;  // a redirect's own body is of no interest
    }
    if (!sink.on_head) return {};
    Error e = sink.on_head(hop.head);
    if (e && !e.Is(kErrStopBody)) hop.sink_error = e;
    return e;
  };
  hop_sink.on_data = [&](std::string_view chunk) -> Error {
    if (!sink.on_data) return {};
    Error e = sink.on_data(chunk);
    if (e && !e.Is(kErrStopBody)) hop.sink_error = e;
    return e;
  };
  return transport.RoundTrip(ctx, req, hop_sink);
}

// The error a failed hop reports: the sink's own error unchanged, the
// caller's end, the client's time limit, or the transport's error.
Error HopError(const std::string& op, const Request& req, const Error& err, const Hop& hop,
               const Context& ctx, const Context& rctx) {
  if (hop.sink_error && err == hop.sink_error) return err;
  if (ctx.done()) return WrapRequestError(op, req.url, ctx.err());
  if (rctx.done()) {
    return WrapRequestError(op, req.url, kErrDeadlineExceeded, true,
                            hop.got_head ? " (Client.Timeout exceeded while reading body)"
                                         : " (Client.Timeout exceeded while awaiting headers)");
  }
  return WrapRequestError(op, req.url, err);
}

// The request that follows the redirect `head` of `req`: the resolved
// target, the method and body the status asks for, and no credentials for
// another host than `first_host` or its sub-domains.
Result<Request> FollowRedirect(const Request& req, const Response& head, const std::string& first_host) {
  std::string location = head.headers.Get("Location");
  auto target = ResolveUrl(req.url, location);
  if (!target.ok()) return Wrapf(target.error(), "failed to parse Location header {}: ", Quote(location));
  Request next;
  next.url = std::move(target).value();
  next.method = req.method;
  next.headers = req.headers;
  if (head.status == 307 || head.status == 308) {
    next.body = req.body;
  } else if (req.method != "GET" && req.method != "HEAD") {
    // 301, 302 and 303 turn other methods into a GET without a body.
    next.method = "GET";
    next.headers.Remove("Content-Type");
    next.headers.Remove("Content-Length");
  }
  if (auto next_url = ParseUrl(next.url); next_url.ok() && !KeepsCredentials(first_host, next_url->host)) {
    for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.headers.Remove(h);
  }
  return next;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = DefaultTransport();
}

Result<Response> Client::Send(const Context& ctx, Request req, const BodySink& sink) const {
  const std::string op = OpName(req.method);
  Context rctx = ctx;
  CancelFunc cancel;
  if (options_.timeout.count() > 0) std::tie(rctx, cancel) = ctx.WithTimeout(options_.timeout);
  Cleanup cancel_on_exit([&cancel] {
    if (cancel) cancel();
  });

  std::string first_host;
  int requests = 0;
  for (;;) {
    Result<std::string> host = CheckRequest(req);
    if (!host.ok()) return WrapRequestError(op, req.url, host.error());
    if (requests == 0) first_host = *host;
    ++requests;

    Hop hop;
    if (Error err = SendHop(*options_.transport, rctx, req, sink, hop)) {
      return HopError(op, req, err, hop, ctx, rctx);
    }
    if (!hop.got_head) return WrapRequestError(op, req.url, Error("transport gave no response"));
    if (!hop.redirect) return hop.head;

    Result<Request> next = FollowRedirect(req, hop.head, first_host);
    if (!next.ok()) return WrapRequestError(op, req.url, next.error());
    Error refused;
    if (options_.check_redirect) {
      refused = options_.check_redirect(*next, requests);
    } else if (requests >= kDefaultMaxRequests) {
      refused = Error("stopped after 10 redirects");
    }
    if (refused) return WrapRequestError(op, next->url, refused);
    req = std::move(next).value();
  }
}

Result<Response> Client::Fetch(const Context& ctx, Request req, uint64_t limit) const {
  std::string body;
  BodySink sink;
  sink.on_data = [&](std::string_view chunk) -> Error {
    uint64_t room = limit - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, static_cast<size_t>(room)));
      return kErrStopBody;
    }
    body.append(chunk);
    return {};
  };
  if (limit == 0) sink.on_head = [](const Response&) { return kErrStopBody; };
  auto resp = Send(ctx, std::move(req), sink);
  if (!resp.ok()) return resp;
  resp->body = std::move(body);
  return resp;
}

Result<Response> Client::Get(const Context& ctx, std::string url, Headers headers, uint64_t limit) const {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Fetch(ctx, std::move(req), limit);
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string body, Headers headers,
                              uint64_t limit) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return Fetch(ctx, std::move(req), limit);
}

}  // namespace hv::net
