#include "power/power.h"

#include <array>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <utility>

namespace hv::power {
namespace {

// Fixed at start, only read afterwards.
constexpr std::array<std::string_view, 5> kAwakeStates = {"installing", "starting", "online", "stopping",
                                                          "crashed"};

class SystemKeeper : public Keeper {
 public:
  explicit SystemKeeper(std::function<std::unique_ptr<platform::SleepInhibitor>()> make)
      : thread_([this, make = std::move(make)](std::stop_token stop) { Run(stop, make); }) {}

  ~SystemKeeper() override {
    thread_.request_stop();
    thread_.join();
  }

  Error Hold() override { return Call(true); }
  Error Release() override { return Call(false); }

 private:
  // Hands one request to the thread and waits for its answer. Callers line
  // up on call_mu_, so there is never more than one request in flight.
  Error Call(bool hold) {
    std::lock_guard serial(call_mu_);
    std::unique_lock lk(mu_);
    request_ = hold;
    has_request_ = true;
    has_reply_ = false;
    cv_.notify_all();
    cv_.wait(lk, [this] { return has_reply_; });
    has_reply_ = false;
    return std::exchange(reply_, Error());
  }

  void Run(std::stop_token stop, const std::function<std::unique_ptr<platform::SleepInhibitor>()>& make) {
    // Made, used and destroyed on this thread only.
    std::unique_ptr<platform::SleepInhibitor> inhibitor = make();
    std::unique_lock lk(mu_);
    while (cv_.wait(lk, stop, [this] { return has_request_; })) {
      const bool hold = request_;
      has_request_ = false;
      lk.unlock();
      Error e = hold ? inhibitor->Hold() : inhibitor->release();
      lk.lock();
      reply_ = std::move(e);
      has_reply_ = true;
      cv_.notify_all();
    }
  }

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool request_ = false;
  bool has_request_ = false;
  bool has_reply_ = false;
  Error reply_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace

bool IsAwakeState(std::string_view state) {
  for (std::string_view s : kAwakeStates) {
    if (s == state) return true;
  }
  return false;
}

std::shared_ptr<Keeper> NewSystemKeeper(std::function<std::unique_ptr<platform::SleepInhibitor>()> make) {
  return std::make_shared<SystemKeeper>(std::move(make));
}

std::shared_ptr<Keeper> NewSystemKeeper() { return NewSystemKeeper(platform::NewSleepInhibitor); }

Tracker::Tracker(std::shared_ptr<Keeper> keeper, std::optional<log::Logger> logger)
    : keeper_(keeper ? std::move(keeper) : NewSystemKeeper()),
      logger_(logger.value_or(log::DefaultLogger()).With({{"component", "power"}})) {}

void Tracker::Set(std::string_view server_id, bool wants_awake) {
  if (server_id.empty()) return;
  std::lock_guard lk(mu_);
  if (wants_awake) {
    awake_.emplace(server_id);
  } else if (auto it = awake_.find(server_id); it != awake_.end()) {
    awake_.erase(it);
  }
  Reconcile();
}

void Tracker::ReleaseAll() {
  std::lock_guard lk(mu_);
  awake_.clear();
  Reconcile();
}

void Tracker::Reconcile() {
  const bool wanted = !awake_.empty();
  if (wanted == held_) return;
  Error err = wanted ? keeper_->Hold() : keeper_->Release();
  if (err) logger_.Warn("sleep-prevention call failed", {{"hold", wanted}, {"err", err}});
  // Believed whether or not the call worked: the next transition is tried
  // normally instead of this one being retried.
  held_ = wanted;
  if (wanted) {
    logger_.Info("holding system awake (supervised server running)", {{"servers", awake_.size()}});
  } else {
    logger_.Info("released system sleep hold (no servers running)");
  }
}

}  // namespace hv::power
