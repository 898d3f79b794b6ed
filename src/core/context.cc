/*
 * Builds contexts as a tree of shared State objects, each with a stop source and a reason that
 * leaves kLive once. Derive makes a child, links it to its parent's stop token and hands any
 * future deadline to one timer thread. Cancel functions, parent links, the timer and the clock
 * check in Check all end a context through State::end. These callbacks hold weak pointers, so none
 * of them keeps a context alive.
 */
#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace hv {

const Error kErrCanceled("context canceled");
const Error kErrDeadlineExceeded("context deadline exceeded");

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive while children live
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::optional<std::stop_callback<std::function<void()>>> extra_link;

  // The first caller wins the exchange, so later ends cannot change the reason. It is stored
  // before the stop request because parent links read it while that request runs.
  void end(int why) {
    int live = kLive;
    if (reason.compare_exchange_strong(live, why)) source.request_stop();
  }
  // Ends the context lazily once its deadline has passed, so that done() is
  // right even before the timer thread gets to it.
  bool Check() {
    if (reason.load() != kLive) return true;
    if (deadline && Clock::now() >= *deadline) {
      // Another thread may win this race with a cancel; the context has ended either way, so the
      // result is true.
      end(kDeadline);
      return true;
    }
    return false;
  }
};

namespace {

// One thread ends contexts whose deadline passed, so that callbacks and
// waits registered on their stop tokens wake up on time.
class DeadlineTimer {
 public:
  // Never destroyed because Run never returns: destroying the still joinable thread at exit would
  // terminate the process.
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool earliest = false;
    {
      std::lock_guard lk(mu_);
      // A later deadline than the one the thread waits for needs no wake-up.
      earliest = heap_.empty() || when < heap_.top().when;
      // Pushed only after the comparison above; afterwards top() would be no later than this entry
      // and the test could never hold.
      heap_.push(Entry{when, std::move(s)});
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    // With std::greater this turns the queue into a min-heap, the earliest deadline on top.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // A copy, since the wait releases the mutex and Add may then move the heap's storage.
      auto when = heap_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = heap_.top().state;
      heap_.pop();
      // Ending a context runs its callbacks on this thread; one that derives a context with a
      // deadline calls Add, which would deadlock if mu_ were still held.
      lk.unlock();
      if (auto s = weak.lock()) s->end(kDeadline);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::thread thread_;
};

}  // namespace

std::pair<Context, CancelFunc> Context::Derive(std::optional<Clock::time_point> deadline,
                                               std::optional<std::stop_token> extra) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  // Clips to the parent's deadline: 10h under a parent with 1h left becomes the parent's time
  // point.
  if (state_ && state_->deadline && (!deadline || *state_->deadline < *deadline)) {
    deadline = state_->deadline;
  }
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  if (state_) {
    std::weak_ptr<State> parent = state_;
    // If the parent has already ended, this runs during emplace and the child starts out ended,
    // with the parent's reason. A strong child pointer here would form a cycle, as the State owns
    // the link.
    s->parent_link.emplace(state_->source.get_token(), std::function<void()>([weak, parent] {
                             auto child = weak.lock();
                             auto p = parent.lock();
                             if (child) child->end(p ? p->reason.load() : kCanceled);
                           }));
  }
  if (extra) {
    s->extra_link.emplace(*extra, std::function<void()>([weak] {
      if (auto child = weak.lock()) child->end(kCanceled);
    }));
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->end(kDeadline);
    } else {
      DeadlineTimer::get().Add(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->end(kCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Derive(std::nullopt, std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return Derive(deadline, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithStopToken(std::stop_token stop) const {
  return Derive(std::nullopt, std::move(stop));
}

bool Context::done() const { return state_ && state_->Check(); }

Error Context::err() const {
  // done() must come first: it may record a passed deadline, while a bare read could still find
  // kLive.
  if (!done()) return {};
  return state_->reason.load() == kDeadline ? kErrDeadlineExceeded : kErrCanceled;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto dl = Deadline();
  if (!dl) return std::nullopt;
  return std::max(Clock::duration::zero(), *dl - Clock::now());
}

std::stop_token Context::StopToken() const {
  if (!state_) return {};
  // Makes the token of an overdue context already stopped, even if the timer thread is late.
  state_->Check();
  return state_->source.get_token();
}

// Nothing notifies this private cv, so the wait ends by time or by the stop token alone.
Error Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  WaitFor(cv, lk, d, [] { return false; });
  return err();
}

// On the background `fn` is dropped and an empty handle returned. Otherwise it runs on the thread
// that ends the context, which may be the timer's.
Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  if (!state_) return cb;
  state_->Check();
  cb.cb_ =
      std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
  return cb;
}

}  // namespace hv
