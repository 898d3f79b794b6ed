// A small crash-report client for Sentry's envelope endpoint. Events are
// serialised on the caller's thread and delivered by one worker thread from
// a bounded queue (full: the event is dropped), so reporting never blocks
// the agent. Flush waits with a time limit; Close cancels whatever is still
// in flight, so a receiver that never answers cannot hold the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/error.h"
#include "net/http.h"
#include "sentry/dsn.h"
#include "sentry/event.h"

namespace hv::sentry {

// Consulted before every event leaves: returns the event to send (usually
// the same one, changed in place) or nullptr to drop it.
using BeforeSend = std::function<Event*(Event* event, const Hint& hint)>;

struct ClientOptions {
  Dsn dsn;
  std::string release;      // filled into events that carry none
  std::string environment;  // likewise
  std::string server_name;  // likewise
  std::string version;      // the agent's version, naming this client in the auth header
  BeforeSend before_send;
  // Absent: the process-wide HTTP transport.
  std::shared_ptr<net::Transport> transport;
  size_t queue_size = 30;
  // Whole-request limit of one delivery.
  std::chrono::milliseconds request_timeout{30000};
};

// Called once per queued event when the worker is done with it. `settled`
// is true when the service took the event or rejected it for good, false
// when it may be worth sending again later (no answer, overload, closed).
using DoneFunc = std::function<void(bool settled)>;

class Client {
 public:
  explicit Client(ClientOptions options);  // starts the worker; may throw std::system_error
  ~Client();                               // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills in the event's defaults, runs the before-send hook and queues the
  // envelope. Returns false when the event was dropped (by the hook, a full
  // queue or a closed client); `done` is then not called.
  bool Capture(Event event, const Hint& hint = {}, DoneFunc done = {});

  // Delivers the event on the calling thread, giving up after `timeout`.
  // For the last moments of a crashing process, when the worker may never
  // get its turn.
  Error SendNow(Event event, const Hint& hint, std::chrono::milliseconds timeout);

  // Waits until every event queued before the call has been handled, for at
  // most `timeout`. Returns whether they all were.
  bool Flush(std::chrono::milliseconds timeout);

  // Stops the worker: a delivery in flight is cancelled, queued events are
  // dropped. Safe to call more than once.
  void Close();

 private:
  struct Item {
    std::string envelope;
    DoneFunc done;
  };

  // Defaults and hook; false when the hook dropped the event.
  bool Prepare(Event& event, const Hint& hint) const;
  std::string Envelope(const Event& event) const;
  // Posts one envelope; the empty error when the service took it.
  Error Deliver(const Context& ctx, const std::string& envelope, bool* settled) const;
  void Run();

  const ClientOptions options_;
  const std::string url_;
  const std::string auth_;
  net::Client http_;

  BoundedQueue<Item> queue_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;  // guards the counters and closed_; taken before the queue's own lock
  std::condition_variable cv_;
  uint64_t queued_ = 0;   // events queued so far
  uint64_t handled_ = 0;  // events the worker finished with (sent, failed or dropped)
  bool closed_ = false;

  std::mutex close_mu_;
  std::jthread worker_;
};

}  // namespace hv::sentry
