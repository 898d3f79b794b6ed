// The libcurl transport. Each exchange runs one easy handle inside a multi
// handle on the caller's thread, so that the end of the caller's context
// wakes the wait at once (curl_multi_wakeup from the context's callback)
// instead of at the next progress tick. Finished handles go back to a small
// pool, keeping their idle connections for the next request.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "net/http.h"
#include "net/url.h"
#include "platform/root_certificates.h"

namespace hv::net {

namespace {

constexpr long kBufferSize = 256 * 1024;
constexpr size_t kMaxIdleHandles = 4;
constexpr const char* kDefaultUserAgent = "hv-agent";

// Loopback is never reached through a proxy (the page bridge and local
// test peers live there), whatever kNoProxy says besides.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// The roots of the system's certificate store, read once; "" where
// OpenSSL's own bundle is the system's (POSIX).
const std::string& SystemStoreRoots() {
  static const std::string kRoots = platform::SystemRootCertificates();
  return kRoots;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks share with the exchange loop.
struct Exchange {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  Response head;
  bool in_headers = false;  // inside a header block
  bool head_done = false;   // the final head went to the sink
  bool stopped = false;     // the sink asked to stop (kErrStopBody)
  Error sink_error;

  // Hands the head to the sink; false when the transfer must end.
  bool DeliverHead() {
    head_done = true;
    head.url = req->url;
    if (!sink->on_head) return true;
    Error e = sink->on_head(head);
    if (!e) return true;
    if (e.Is(kErrStopBody)) {
      stopped = true;
    } else {
      sink_error = e;
    }
    return false;
  }
};

size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new header block (after a 1xx, for one).
    x->head = Response{};
    x->in_headers = true;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
      x->head.status = status;
    }
    return len;
  }
  if (Trim(line).empty()) {
    if (!x->in_headers) return len;
    x->in_headers = false;
    if (x->head.status >= 100 && x->head.status < 200) return len;  // interim response
    return x->DeliverHead() ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x->head.headers.empty()) {
    // Folded continuation of the previous field.
    Headers rebuilt;
    size_t i = 0, last = x->head.headers.size() - 1;
    for (const auto& [k, v] : x->head.headers) {
      rebuilt.Add(k, i++ == last ? v + " " + std::string(Trim(line)) : v);
    }
    x->head.headers = std::move(rebuilt);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->head.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return len;
}

size_t WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (len == 0) return 0;
  if (!x->head_done && !x->DeliverHead()) return 0;
  if (x->stopped || x->sink_error) return 0;
  if (!x->sink->on_data) return len;
  Error e = x->sink->on_data(std::string_view(data, len));
  if (!e) return len;
  if (e.Is(kErrStopBody)) {
    x->stopped = true;
  } else {
    x->sink_error = e;
  }
  return 0;  // anything but len aborts the transfer
}

int XferinfoCb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->done() ? 1 : 0;
}

// The request's header fields as curl takes them, with the fields we add or
// suppress. `has_user_agent` tells whether the caller named its own agent.
Error BuildHeaderList(const Request& req, HeaderList& headers, bool& has_user_agent) {
  has_user_agent = false;
  bool has_content_type = false;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (EqualsIgnoreCase(name, "User-Agent")) has_user_agent = true;
    if (EqualsIgnoreCase(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way of sending a field with an empty value.
    ok = ok && headers.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for bodies; no Content-Type the
  // caller did not ask for.
  ok = ok && headers.Append("Expect:");
  if (!has_content_type) ok = ok && headers.Append("Content-Type:");
  if (!ok) return Error("curl: out of memory");
  return Error();
}

// Where the request goes and how: one hop (our own loop follows redirects),
// HTTP and HTTPS only, loopback never through a proxy, the trusted roots.
void SetConnectionOptions(CURL* e, const Request& req, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  static const std::string kNoProxy = NoProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, kNoProxy.c_str());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // SSL_CERT_FILE and SSL_CERT_DIR name other trusted roots than the
  // system's, as they do for OpenSSL's tools and Go's TLS (a private
  // certificate authority, the loopback peers of the tests).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  } else if (const std::string& store = SystemStoreRoots(); !store.empty()) {
    // Windows keeps its roots in its certificate store. The bundle path
    // compiled into libcurl means nothing there (any user may create it),
    // so the store's roots are the only ones trusted.
    curl_blob blob{const_cast<char*>(store.data()), store.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
}

// The header fields and the callbacks that feed the exchange `x`.
void SetHeadersAndCallbacks(CURL* e, const HeaderList& headers, bool has_user_agent, Exchange& x) {
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  if (!has_user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, kDefaultUserAgent);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, XferinfoCb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
}

// The method and, where there is one, the body.
void SetMethodAndBody(CURL* e, const Request& req) {
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
}

// Milliseconds left until `deadline`, rounded up.
int64_t MillisLeft(Context::Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
}

// curl's own whole-transfer limit at the context's deadline.
void SetDeadline(CURL* e, const std::optional<Context::Clock::time_point>& deadline) {
  if (!deadline) return;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, MillisLeft(*deadline))));
}

// How the transfer loop ended.
struct TransferOutcome {
  CURLcode result = CURLE_OK;
  bool finished = false;  // curl reported the transfer done, with `result`
  Error loop_error;       // the multi interface itself failed
};

// Drives the transfer of `e` inside `multi` until it finishes, fails or
// `ctx` ends; the end of `ctx` wakes the wait at once.
TransferOutcome RunTransfer(const Context& ctx, CURLM* multi, CURL* e,
                            const std::optional<Context::Clock::time_point>& deadline) {
  TransferOutcome out;
  Context::Callback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.loop_error = Error(std::string("curl: ") + curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        out.result = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished) break;
    if (ctx.done()) break;
    int wait_ms = 1000;
    if (deadline) wait_ms = static_cast<int>(std::clamp<int64_t>(MillisLeft(*deadline), 0, wait_ms));
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      out.loop_error = Error(std::string("curl: ") + curl_multi_strerror(mc));
      break;
    }
  }
  return out;  // `wake` is unregistered here, before the handles can be reused.
}

// The exchange's answer once the transfer loop has ended: the sink's error,
// success, the context's end, or curl's complaint.
Error TransferResult(const Context& ctx, Exchange& x, const TransferOutcome& out,
                     const std::optional<Context::Clock::time_point>& deadline, const char* errbuf) {
  if (x.sink_error) return x.sink_error;
  if (out.finished && (out.result == CURLE_OK || x.stopped)) {
    if (!x.head_done && !x.stopped) {
      // A response without a body whose header block ended the transfer.
      if (!x.DeliverHead()) {
        if (x.sink_error) return x.sink_error;
      }
    }
    return {};
  }
  if (ctx.done()) return ctx.err();
  if (out.loop_error) return out.loop_error;
  if (!out.finished) return Error("curl: transfer did not finish");
  // curl's own timer for the same deadline may fire a moment before ours.
  if (out.result == CURLE_OPERATION_TIMEDOUT && deadline &&
      Context::Clock::now() + std::chrono::milliseconds(100) >= *deadline) {
    return kErrDeadlineExceeded;
  }
  if (errbuf[0] != '\0') return Error(std::string(errbuf));
  return Error(curl_easy_strerror(out.result));
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() { GlobalInit(); }
  ~CurlTransport() override {
    for (Handles& h : idle_) Destroy(h);
  }

  Error RoundTrip(const Context& ctx, const Request& req, const BodySink& sink) override;

 private:
  Handles Acquire() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    return h;
  }

  void release(Handles h, bool reusable) {
    if (reusable && h.multi && h.easy) {
      curl_easy_reset(h.easy);
      std::lock_guard lk(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    Destroy(h);
  }

  static void Destroy(Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    h = {};
  }

  std::mutex mu_;
  std::vector<Handles> idle_;
};

Error CurlTransport::RoundTrip(const Context& ctx, const Request& req, const BodySink& sink) {
  if (Error e = ctx.err()) return e;

  HeaderList headers;
  bool has_user_agent = false;
  if (Error e = BuildHeaderList(req, headers, has_user_agent)) return e;

  Handles h = Acquire();
  if (!h.multi || !h.easy) {
    release(h, false);
    return Error("curl: cannot create a handle");
  }
  CURL* e = h.easy;

  Exchange x;
  x.ctx = &ctx;
  x.req = &req;
  x.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto deadline = ctx.Deadline();
  SetConnectionOptions(e, req, errbuf);
  SetHeadersAndCallbacks(e, headers, has_user_agent, x);
  SetMethodAndBody(e, req);
  SetDeadline(e, deadline);

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    release(h, false);
    return Error("curl: cannot start the transfer");
  }
  const TransferOutcome outcome = RunTransfer(ctx, h.multi, e, deadline);
  curl_multi_remove_handle(h.multi, e);
  // A handle whose transfer ended early may hold a half-read connection;
  // curl closes such connections itself, so the handles stay reusable.
  release(h, outcome.loop_error.ok());
  return TransferResult(ctx, x, outcome, deadline, errbuf);
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  // Never destroyed: requests may still run on other threads at exit.
  static const auto* transport = new std::shared_ptr<Transport>(std::make_shared<CurlTransport>());
  return *transport;
}

}  // namespace hv::net
