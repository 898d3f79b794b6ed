/*
 * Turns events into Sentry envelopes and posts them over HTTP, either from a background thread or
 * directly on the caller's. Capture fills in and serialises the event on the calling thread, then
 * queues the finished text; Run pops items one at a time, sends them through Deliver and reports
 * the outcome to the item's callback. SendNow takes the same preparation steps but skips the
 * queue. The counters queued_ and handled_, guarded by mu_, let Flush tell when earlier work is
 * finished.
 */
#include "sentry/client.h"

#include <utility>

#include "core/errorf.h"
#include "core/format.h"

namespace hv::sentry {

namespace {

using nlohmann::json;

std::string Dump(const json& j) {
  // Exception texts are whatever a library put there: never let invalid
  // UTF-8 make serialisation throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An answer that sending the same envelope again would not change: taken,
// or refused as malformed / unauthorised. Overload and timeouts are not.
bool IsSettled(int status) {
  // 200, 400 and 401 are settled; 302, 408, 429 and 503 are not.
  if (status >= 200 && status < 300) return true;
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      url_(options_.dsn.EnvelopeUrl()),
      auth_(options_.dsn.AuthHeader(options_.version)),
      http_(net::ClientOptions{
          .timeout = options_.request_timeout,
          // The envelope and its auth header go to the DSN's host and
          // nowhere else.
          .check_redirect = [](const net::Request&, int) { return Error("redirects are not followed"); },
          .transport = options_.transport,
      }),
      queue_(options_.queue_size) {
  // The worker reads ctx_ as soon as it starts, so the context must be in place first.
  std::tie(ctx_, cancel_) = Context().WithCancel();
  worker_ = std::jthread([this] { Run(); });
}

Client::~Client() { Close(); }

bool Client::Prepare(Event& event, const Hint& hint) const {
  if (event.event_id.empty()) event.event_id = NewEventId();
  if (event.timestamp == std::chrono::system_clock::time_point()) {
    event.timestamp = std::chrono::system_clock::now();
  }
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  if (event.server_name.empty()) event.server_name = options_.server_name;
  if (!options_.before_send) return true;
  // The hook may edit the event in place, return another one, which is copied over it, or return
  // null to drop it.
  Event* out = options_.before_send(&event, hint);
  if (out == nullptr) return false;
  if (out != &event) event = *out;
  return true;
}

std::string Client::Envelope(const Event& event) const {
  // Serialised before the item header, whose length field must give this text's exact size in
  // bytes.
  std::string payload = Dump(ToJson(event, options_.version));
  json header = {{"event_id", event.event_id},
                 {"sent_at", FormatRfc3339Nano(std::chrono::system_clock::now())}};
  json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string out = Dump(header);
  out += '\n';
  out += Dump(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

Error Client::Deliver(const Context& ctx, const std::string& envelope, bool* settled) const {
  *settled = false;
  net::Headers headers{
      {"X-Sentry-Auth", auth_},
      {"Content-Type", "application/x-sentry-envelope"},
      {"User-Agent", "hv-agent/" + options_.version},
  };
  auto resp = http_.Post(ctx, url_, envelope, std::move(headers), 4096);
  if (!resp.ok()) return resp.error();
  *settled = IsSettled(resp->status);
  if (resp->status < 200 || resp->status >= 300) return Errorf("sentry: server answered {}", resp->status);
  return {};
}

bool Client::Capture(Event event, const Hint& hint, DoneFunc done) {
  std::string envelope;
  try {
    if (!Prepare(event, hint)) return false;
    envelope = Envelope(event);
  } catch (const std::exception&) {
    return false;  // a report is never worth failing the caller for
  }
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Pushing and counting under one lock keeps handled_ from overtaking queued_, since the worker
  // needs mu_ to count an item.
  if (!queue_.TryPush(Item{std::move(envelope), std::move(done)})) return false;
  ++queued_;
  return true;
}

Error Client::SendNow(Event event, const Hint& hint, std::chrono::milliseconds timeout) {
  std::string envelope;
  try {
    // An event dropped by the hook gives the empty error, just as a delivered one does.
    if (!Prepare(event, hint)) return {};
    envelope = Envelope(event);
  } catch (const std::exception& e) {
    return Error(std::string("sentry: ") + e.what());
  }
  auto [ctx, cancel] = Context().WithTimeout(timeout);
  bool settled = false;
  Error err = Deliver(ctx, envelope, &settled);
  cancel();
  return err;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Fixed at entry, so later captures don't prolong the wait: with 5 queued and 3 handled it waits
  // for 5, even if a sixth arrives. Handled means processed, not necessarily delivered.
  const uint64_t target = queued_;
  return cv_.wait_for(lock, timeout, [&] { return handled_ >= target || closed_; }) && handled_ >= target;
}

void Client::Close() {
  // Held through the join, so a concurrent second Close returns only once the worker has stopped.
  // mu_ is released earlier because the worker needs it to count its last item.
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  queue_.Close();
  cancel_();
  if (worker_.joinable()) worker_.join();
}

void Client::Run() {
  while (!ctx_.done()) {
    std::optional<Item> item = queue_.Pop(ctx_);
    if (!item) break;
    bool settled = false;
    // An item popped just as the client closes is not sent, but its callback still runs, with
    // false.
    if (!ctx_.done()) {
      try {
        (void)Deliver(ctx_, item->envelope, &settled);
      } catch (const std::exception&) {
        settled = false;
      }
    }
    if (item->done) {
      try {
        item->done(settled);
      } catch (const std::exception&) {
      }
    }
    {
      // Counted after the callback, so a Flush that returns true also means those callbacks have
      // finished.
      std::lock_guard lock(mu_);
      ++handled_;
    }
    cv_.notify_all();
  }
}

}  // namespace hv::sentry
