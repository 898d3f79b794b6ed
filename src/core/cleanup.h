// A scope guard: runs a callback on every way out of a scope, in the manner of
// absl::Cleanup.
//
//   Cleanup close_file([&] { file.Close(); });
#pragma once

#include <utility>

namespace hv {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  Cleanup(Cleanup&& other) noexcept : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) fn_();
  }

  // The callback will not run.
  void Cancel() && { armed_ = false; }

  // Runs the callback now instead of at the end of the scope.
  void Invoke() && {
    if (armed_) {
      armed_ = false;
      fn_();
    }
  }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
Cleanup(F) -> Cleanup<F>;

}  // namespace hv
