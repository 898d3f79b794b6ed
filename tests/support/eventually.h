// Waiting for a condition in a test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hv::testing {

// Polls `cond` every 5 ms until it holds; false after `limit`, which only
// turns a hang into a failure and is never a timing a test depends on.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace hv::testing
