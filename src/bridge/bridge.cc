#include "bridge/bridge.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/file.h"

namespace hv::bridge {

using nlohmann::json;

std::string QualifiedName(std::string_view method) { return std::string(kServicePath) + std::string(method); }

Result<std::string> RandomLoopbackAddress() {
  std::array<unsigned char, 3> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Error("bridge: no random bytes");
  return fmt::format("127.{}.{}.{}", 1 + raw[0] % 254, raw[1], 1 + raw[2] % 254);
}

namespace {

constexpr std::size_t kRandomBytes = 32;
constexpr std::string_view kCookiePrefix = "hv_bridge_";
constexpr std::string_view kIndex = "index.html";
// Workers beyond those that event streams can occupy, so calls and files are still answered when
// the stream limit is reached.
constexpr std::size_t kSpareWorkers = 8;
// A page that stays connected but never sends a request is let go after this.
constexpr time_t kIdleConnectionSeconds = 1;
// The first bytes of every event stream: the page's reconnection delay.
constexpr std::string_view kStreamHello = "retry: 2000\n\n";
// A line that starts with a colon is a comment in the event stream format, so the page sees no
// event.
constexpr std::string_view kHeartbeat = ": keep-alive\n\n";

// Random bytes as lowercase hex.
Result<std::string> RandomHex() {
  std::array<unsigned char, kRandomBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Error("bridge: no random bytes");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    // High half first: byte 0xa7 becomes "a7", and 32 bytes become 64 characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Empty values never match, so a missing cookie or an unset secret cannot count as equal. For
// equal lengths the comparison takes the same time wherever the bytes differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// JSON text; strings that are not UTF-8 are repaired rather than thrown on.
template <typename Json>
std::string Dump(const Json& value) {
  // The indent of -1 keeps the text on one line, and JSON escapes line breaks inside strings.
  // Emit() relies on this to fit a payload into a single "data:" line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The server's workers, started when requests come and ended after a quiet
// while, at most `max` at once; requests beyond that wait their turn in
// arrival order, as in httplib's own pool. An event stream holds its worker
// for as long as the page listens.
class OnDemandPool final : public httplib::TaskQueue {
 public:
  OnDemandPool(std::size_t max, std::chrono::milliseconds linger) : max_(max), linger_(linger) {}
  ~OnDemandPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    JoinFinished(lock);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && workers_.size() < max_) {
      workers_.emplace_back([this] { Work(); });
      return;
    }
    lock.unlock();
    cv_.notify_one();
  }

  // Runs what is queued, then joins every worker.
  void shutdown() override {
    std::unique_lock lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return finished_.size() == workers_.size(); });
    JoinFinished(lock);
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait_for(lock, linger_, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) break;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    finished_.push_back(std::this_thread::get_id());
    done_cv_.notify_all();
  }

  // Joins the workers that have ended (each has left the lock for good).
  void JoinFinished(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    for (const std::thread::id id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      ended.push_back(std::move(*it));
      workers_.erase(it);
    }
    finished_.clear();
    lock.unlock();
    for (std::thread& t : ended) t.join();
    lock.lock();
  }

  const std::size_t max_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;              // a job came, or the end
  std::condition_variable done_cv_;         // a worker ended
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<std::thread> workers_;          // guarded by mu_
  std::vector<std::thread::id> finished_;   // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
};

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
};

// The match is case-sensitive and includes the dot, so "app.mjs" does not match ".js" and the
// table's order does not matter. "A.PNG" falls through to the generic type.
std::string_view ContentTypeFor(std::string_view path) {
  for (const auto& entry : kContentTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

// Whether the last segment of `path` names a file (has an extension) rather
// than a route of the page.
bool LooksLikeFile(std::string_view path) {
  // Only the last segment counts: "assets/app.js" is a file, "v1.2/users" is a route.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::string_view CookieValue(std::string_view header, std::string_view name) {
  // For "a=1; b=2" and name "b", the first round takes "a=1" and leaves " b=2"; the second strips
  // the space and returns "2". The result points into `header`, whose text must outlive it.
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

std::string MarkerScript() {
  json marker = {{"call", "/bridge/call/"}, {"events", "/bridge/events"}};
  return fmt::format("<script>window.{}=Object.freeze({});</script>", kMarkerGlobal, Dump(marker));
}

// index.html with the marker script at the end of its head.
std::string WithMarker(std::string_view html) {
  const std::string script = MarkerScript();
  auto head_end = html.find("</head>");
  // Without a closing head tag the script goes in front of the whole page, so the marker is still
  // defined.
  if (head_end == std::string_view::npos) return script + std::string(html);
  std::string out;
  out.reserve(html.size() + script.size());
  out.append(html.substr(0, head_end)).append(script).append(html.substr(head_end));
  return out;
}

void SetError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(Dump(json{{"error", text}}), "application/json");
}

// One open event stream: what Emit() has queued for its page.
struct EventStream {
  // The queue holds shared pointers, so one formatted event serves every stream without being
  // copied for each.
  explicit EventStream(std::size_t capacity) : queue(capacity) {}
  BoundedQueue<std::shared_ptr<const std::string>> queue;
  bool greeted = false;  // touched only by the stream's own thread
};

}  // namespace

class Server::Impl {
 public:
  Impl(Methods methods, Files files, Options options)
      : methods_(std::move(methods)), files_(std::move(files)), options_(std::move(options)) {
    // One cancellable context is handed to every method call, which lets Stop() cancel them all at
    // once.
    auto [ctx, cancel] = Context().WithCancel();
    calls_ctx_ = ctx;
    cancel_calls_ = cancel;
  }

  ~Impl() { Stop(); }

  Error Start() {
    HV_ASSIGN_OR_RETURN(secret_, RandomHex());
    Configure();
    if (Error err = Bind()) return err;
    host_ = fmt::format("{}:{}", bound_, port_);
    address_ = "http://" + host_;
    cookie_name_ = fmt::format("{}{}", kCookiePrefix, port_);
    thread_ = std::jthread([this] {
      server_.listen_after_bind();
      listen_ended_ = true;
    });
    // A stop() before the accept loop runs would be lost: wait for it.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
    if (listen_ended_) {
      Stop();
      return Error(fmt::format("bridge: cannot listen on {}", bound_));
    }
    if (Error err = WriteFirstUiUrl()) {
      Stop();
      return err;
    }
    options_.logger.Info("bridge listening", {{"addr", host_}});
    return {};
  }

  // Only the first call does the work; later ones, including the destructor's, return at once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      // Closing the queues ends the Pump() calls waiting on them, which would otherwise hold up
      // the join. OpenStream() checks the flag under the same lock, so no stream can slip in after
      // this loop.
      for (auto& stream : streams_) stream->queue.Close();
    }
    cancel_calls_();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    // Runs after the join, so no request can renew the file once it is removed. Only a file this
    // server wrote is deleted, and a failed removal is ignored.
    if (ui_url_written_) {
      std::error_code ec;
      std::filesystem::remove(UiUrlPath(), ec);
    }
  }

  void Emit(std::string_view name, const nlohmann::ordered_json& payload) {
    // A line break in the name would end the "event:" line early and corrupt the stream, so such
    // an event is dropped.
    if (name.find_first_of("\r\n") != std::string_view::npos) return;
    {
      // Most events (a console flood) find no page listening.
      std::lock_guard lock(mu_);
      if (streams_.empty()) return;
    }
    // Formatted outside the lock, so a large payload does not hold up other threads. Name "log"
    // with payload {"n":1} gives "event: log", then "data: {"n":1}", then the blank line that ends
    // an event.
    auto text =
        std::make_shared<const std::string>(fmt::format("event: {}\ndata: {}\n\n", name, Dump(payload)));
    std::lock_guard lock(mu_);
    for (auto& stream : streams_) stream->queue.PushEvicting(text);
  }

  // Registers a fresh token that works once and leads to `path`, or to the start path when `path`
  // is empty. The address is known only after Start(), so earlier calls fail.
  Result<std::string> BootstrapUrl(std::string_view path) {
    HV_ASSIGN_OR_RETURN(std::string token, RandomHex());
    std::lock_guard lock(mu_);
    if (address_.empty()) return Error("bridge: not started");
    tokens_[token] = path.empty() ? options_.start_path : std::string(path);
    return OpenUrl(token);
  }

  std::string Address() const { return address_; }
  std::string Host() const { return port_ > 0 ? bound_ : std::string(); }
  int Port() const { return port_; }

  std::size_t EventStreams() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

 private:
  void Configure() {
    const std::size_t workers = options_.max_event_streams + kSpareWorkers;
    // An idle agent keeps no threads for a page that is not open.
    server_.new_task_queue = [workers, linger = options_.worker_linger] {
      return new OnDemandPool(workers, linger);
    };
    // One request per connection, and a short wait for the first one: no
    // idle connection holds Stop().
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(kIdleConnectionSeconds);
    server_.set_write_timeout(options_.write_timeout);
    server_.set_read_timeout(options_.read_timeout);
    server_.set_payload_max_length(options_.max_body);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (FromOwnPage(req)) return httplib::Server::HandlerResponse::Unhandled;
      SetError(res, 403, "bridge: request refused");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Post(R"(/bridge/call/(.+))",
                 [this](const httplib::Request& req, httplib::Response& res) { HandleCall(req, res); });
    server_.Get("/bridge/events",
                [this](const httplib::Request& req, httplib::Response& res) { HandleEvents(req, res); });
    server_.Get("/bridge/open",
                [this](const httplib::Request& req, httplib::Response& res) { HandleOpen(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { HandleFile(req, res); });
  }

  // The drawn loopback address on a free port; 127.0.0.1 when the drawn one
  // cannot be had.
  Error Bind() {
    auto drawn = options_.listen_address ? options_.listen_address() : RandomLoopbackAddress();
    if (drawn.ok()) {
      port_ = server_.bind_to_any_port(*drawn);
      if (port_ > 0) {
        bound_ = *drawn;
        return {};
      }
      options_.logger.Warn("bridge: cannot listen on the drawn address; using 127.0.0.1", {{"addr", *drawn}});
    } else {
      options_.logger.Warn("bridge: no loopback address drawn; using 127.0.0.1", {{"err", drawn.error()}});
    }
    bound_ = kFallbackHost;
    port_ = server_.bind_to_any_port(bound_);
    if (port_ <= 0) return Error(fmt::format("bridge: cannot listen on {}", bound_));
    return {};
  }

  // Host names the bound address and Origin, when present, is our own:
  // no DNS rebinding and no calls from other sites.
  bool FromOwnPage(const httplib::Request& req) const {
    if (req.get_header_value("Host") != host_) return false;
    return !req.has_header("Origin") || req.get_header_value("Origin") == address_;
  }

  bool HoldsSecret(const httplib::Request& req) const {
    // When the header is present it alone decides; a wrong value is not rescued by a valid cookie.
    if (req.has_header(std::string(kSecretHeader).c_str())) {
      return SameSecret(req.get_header_value(std::string(kSecretHeader).c_str()), secret_);
    }
    // A request may carry several Cookie headers, so each is searched.
    for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
      std::string header = req.get_header_value("Cookie", i);
      if (SameSecret(CookieValue(header, cookie_name_), secret_)) return true;
    }
    return false;
  }

  void HandleCall(const httplib::Request& req, httplib::Response& res) {
    // Checked before the lookup, so only a holder of the secret learns whether a method exists.
    if (!HoldsSecret(req)) return SetError(res, 403, "bridge: request refused");
    const std::string name = req.matches[1];
    auto method = methods_.find(name);
    if (method == methods_.end()) return SetError(res, 404, fmt::format("bridge: unknown method {}", name));
    // Parsing with exceptions off yields a discarded value for bad JSON. An empty body is bad JSON
    // too, so a call without arguments must send "[]".
    json args = json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_array()) {
      return SetError(res, 400, "bridge: the arguments must be a JSON array");
    }
    Result<nlohmann::ordered_json> result = Invoke(name, method->second, args);
    res.set_header("Cache-Control", "no-store");
    // A method's own failure is sent with the normal success status, so the page must look for
    // "error" in the body rather than rely on the status.
    if (!result.ok())
      return res.set_content(Dump(json{{"error", result.error().message()}}), "application/json");
    nlohmann::ordered_json answer;
    answer["result"] = *result;
    res.set_content(Dump(answer), "application/json");
  }

  // Turns a standard exception, such as a JSON type error from unexpected arguments, into an
  // ordinary error that names the method.
  Result<nlohmann::ordered_json> Invoke(const std::string& name, const Method& method, const json& args) {
    try {
      return method(calls_ctx_, args);
    } catch (const std::exception& e) {
      return Error(fmt::format("bridge: {}: {}", name, e.what()));
    }
  }

  void HandleEvents(const httplib::Request& req, httplib::Response& res) {
    if (!HoldsSecret(req)) return SetError(res, 403, "bridge: request refused");
    auto stream = OpenStream();
    if (!stream) return SetError(res, 503, "bridge: stopping");
    res.set_header("Cache-Control", "no-store");
    // Both callbacks share ownership of the stream, so it stays alive until the server drops them,
    // even if OpenStream() has already removed it from the list.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t /*offset*/, httplib::DataSink& sink) { return Pump(*stream, sink); },
        [this, stream](bool /*success*/) { CloseStream(stream); });
  }

  std::shared_ptr<EventStream> OpenStream() {
    auto stream = std::make_shared<EventStream>(options_.event_queue);
    std::lock_guard lock(mu_);
    if (stopping_) return nullptr;
    // The oldest streams make room for the new one: with a limit of 2 and A, B open, adding C
    // closes A and leaves B, C. The empty check keeps a limit of 0 from reading the front of an
    // empty list; one stream is then still admitted.
    while (!streams_.empty() && streams_.size() >= options_.max_event_streams) {
      streams_.front()->queue.Close();
      streams_.pop_front();
    }
    streams_.push_back(stream);
    return stream;
  }

  void CloseStream(const std::shared_ptr<EventStream>& stream) {
    stream->queue.Close();
    std::lock_guard lock(mu_);
    auto it = std::find(streams_.begin(), streams_.end(), stream);
    // The stream may already be gone from the list if a newer one displaced it.
    if (it != streams_.end()) streams_.erase(it);
  }

  // Called by the server for as long as the stream lasts: writes what is
  // queued, or a heartbeat after a quiet while, or ends the stream once it
  // is closed.
  bool Pump(EventStream& stream, httplib::DataSink& sink) {
    if (!stream.greeted) {
      stream.greeted = true;
      return sink.write(kStreamHello.data(), kStreamHello.size());
    }
    auto first = stream.queue.PopFor(Context(), options_.heartbeat);
    // Nothing arrived: either the queue was closed, which ends the stream, or the wait ran out. A
    // failed heartbeat write returns false, so a page that has left is noticed even when no events
    // flow.
    if (!first) {
      if (stream.queue.Closed()) {
        sink.done();
        return true;
      }
      return sink.write(kHeartbeat.data(), kHeartbeat.size());
    }
    // Takes everything else already waiting and sends it in one write, so a burst of events does
    // not cost a write for each.
    std::string out = **first;
    while (auto more = stream.queue.TryPop()) out += **more;
    return sink.write(out.data(), out.size());
  }

  void HandleOpen(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // This address carries a token, so the browser is told not to pass it on as a referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    // A browser that already has the cookie goes to the start path without its token being looked
    // up or used up.
    if (HoldsSecret(req)) return res.set_redirect(options_.start_path, 303);
    std::optional<std::string> target = UseToken(req.get_param_value("token"));
    if (!target) {
      res.status = 403;
      res.set_content("This address was already used. Open the one in the ui-url file again.\n",
                      "text/plain; charset=utf-8");
      return;
    }
    // Without a Domain the cookie is host-only: the browser sends it back to
    // this address alone (on any port; the address is this launch's own).
    res.set_header("Set-Cookie",
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name_, secret_));
    res.set_redirect(*target, 303);
  }

  // The landing path of an unused token, which is used up; the ui-url file's
  // token is replaced by a fresh one.
  std::optional<std::string> UseToken(const std::string& token) {
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    // Scans all entries with SameSecret() instead of using the map's own lookup, whose ordering
    // comparison stops at the first differing byte.
    auto it = std::find_if(tokens_.begin(), tokens_.end(),
                           [&](const auto& t) { return SameSecret(t.first, token); });
    if (it == tokens_.end()) return std::nullopt;
    // Copied before the erase, which destroys the entry.
    std::string target = it->second;
    tokens_.erase(it);
    // False when no ui-url file is in use, since the stored token is then empty. A failed renewal
    // is only logged, and the current visitor still gets in.
    if (SameSecret(token, ui_url_token_)) {
      if (Error err = RenewUiUrlLocked()) options_.logger.Warn("bridge: ui-url not renewed", {{"err", err}});
    }
    return target;
  }

  void HandleFile(const httplib::Request& req, httplib::Response& res) {
    std::string_view path = req.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    // Unknown addresses under "bridge" get a 404 here instead of the page, so a mistyped endpoint
    // is not answered with HTML.
    if (path == "bridge" || path.starts_with("bridge/")) return SetError(res, 404, "bridge: not found");
    if (path.empty()) path = kIndex;
    auto file = files_.find(path);
    // A page route such as "settings" falls back to the index so the page can handle it itself,
    // while a missing "logo.png" stays a 404.
    if (file == files_.end() && !LooksLikeFile(path)) file = files_.find(kIndex);
    if (file == files_.end()) {
      res.status = 404;
      return res.set_content("not found\n", "text/plain; charset=utf-8");
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    if (file->first != kIndex) {
      // The browser may keep a copy but must check back before using it.
      res.set_header("Cache-Control", "no-cache");
      return res.set_content(file->second, std::string(ContentTypeFor(file->first)));
    }
    // The page differs by who asks: only a holder of the secret gets the marker.
    res.set_header("Cache-Control", "no-store");
    res.set_content(HoldsSecret(req) ? WithMarker(file->second) : file->second,
                    std::string(ContentTypeFor(kIndex)));
  }

  std::string OpenUrl(const std::string& token) const {
    return fmt::format("{}/bridge/open?token={}", address_, token);
  }

  std::filesystem::path UiUrlPath() const { return options_.data_dir / kUiUrlFile; }

  Error WriteFirstUiUrl() {
    std::lock_guard lock(mu_);
    // Without a data directory there is no file to write, and starting still succeeds.
    if (options_.data_dir.empty()) return {};
    if (Error err = RenewUiUrlLocked()) return Wrap(err, "bridge: write ui-url: ");
    ui_url_written_ = true;
    return {};
  }

  // The caller must hold mu_. The file is written first and the old token dropped only after that
  // succeeds, so on failure the stored token and the map stay as they were. On the first call the
  // old token is empty and the erase does nothing.
  Error RenewUiUrlLocked() {
    HV_ASSIGN_OR_RETURN(std::string token, RandomHex());
    // Only the owner may read or write the file, because whoever has the address can open the
    // page.
    HV_TRY(AtomicWrite(UiUrlPath(), OpenUrl(token) + "\n",
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
    tokens_.erase(ui_url_token_);
    ui_url_token_ = token;
    tokens_[token] = options_.start_path;
    return {};
  }

  // Never changed after construction, so worker threads read both tables without a lock.
  const Methods methods_;
  const Files files_;
  Options options_;
  Context calls_ctx_;
  CancelFunc cancel_calls_;

  httplib::Server server_;
  std::jthread thread_;
  std::atomic<bool> listen_ended_ = false;
  // Set by Start() before the server thread starts, read-only afterwards.
  std::string secret_;
  std::string bound_;  // the address listened on
  std::string host_;
  std::string address_;
  std::string cookie_name_;
  int port_ = 0;

  // Guards the members below. It is not recursive, so code holding it must not call a method that
  // locks it again.
  mutable std::mutex mu_;
  bool stopping_ = false;
  // Oldest first, which is the order in which streams are displaced.
  std::deque<std::shared_ptr<EventStream>> streams_;
  std::map<std::string, std::string> tokens_;  // unused bootstrap token -> landing path
  std::string ui_url_token_;
  bool ui_url_written_ = false;
};

Server::Server(Methods methods, Files files, Options options)
    : impl_(std::make_unique<Impl>(std::move(methods), std::move(files), std::move(options))) {}
Server::~Server() = default;
Error Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
void Server::Emit(std::string_view name, const nlohmann::ordered_json& payload) {
  impl_->Emit(name, payload);
}
std::string Server::Address() const { return impl_->Address(); }
std::string Server::Host() const { return impl_->Host(); }
int Server::Port() const { return impl_->Port(); }
Result<std::string> Server::BootstrapUrl(std::string_view path) { return impl_->BootstrapUrl(path); }
std::size_t Server::EventStreams() const { return impl_->EventStreams(); }

}  // namespace hv::bridge
