// Context: cancellation and deadline for every blocking call.
//
// A default-constructed Context is the background: it never ends. Children
// are derived with WithCancel / WithTimeout / WithDeadline; a child ends
// when its parent ends, when its cancel function is called, or when its
// deadline (never later than the parent's) passes. Copies share one state.
//
//   auto [ctx, cancel] = parent.WithTimeout(5s);
//   if (hv::Error e = ctx.sleep_for(1s)) return e;   // ended early
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace hv {

// The reasons a context ends; err() returns one of these two sentinels.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // background

  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // A child that also ends when `stop` is requested (a jthread's token).
  std::pair<Context, CancelFunc> WithStopToken(std::stop_token stop) const;

  bool done() const;
  // Empty while the context lives; kErrCanceled or kErrDeadlineExceeded after.
  Error err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, if there is one (never negative).
  std::optional<Clock::duration> Remaining() const;

  // A stop token that is requested when this context ends. The background
  // context's token never stops.
  std::stop_token StopToken() const;

  // Sleeps for `d`. Returns the empty error when the whole time passed,
  // err() when the context ended first.
  Error SleepFor(Clock::duration d) const;

  // Waits on `cv` (with `lock` held, as for condition_variable_any::wait)
  // until pred() holds or the context ends. Returns pred(). Whoever changes
  // the predicate's state must notify `cv`.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    if (auto dl = Deadline()) return cv.wait_until(lock, StopToken(), *dl, std::move(pred));
    return cv.wait(lock, StopToken(), std::move(pred));
  }
  // As wait(), giving up also after `d`.
  template <class Lock, class Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration d, Pred pred) const {
    auto until = Clock::now() + d;
    if (auto dl = Deadline(); dl && *dl < until) until = *dl;
    return cv.wait_until(lock, StopToken(), until, std::move(pred));
  }

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). Destroying the handle unregisters it; after the destructor
  // returns, `fn` is not running and will not run.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept = default;
    Callback& operator=(Callback&&) noexcept = default;
    ~Callback() = default;

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  struct State;  // defined in context.cc

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline,
                                        std::optional<std::stop_token> extra) const;
  std::shared_ptr<State> state_;
};

}  // namespace hv
