// One environment variable changed for a scope: the value it had (or its
// absence) comes back when the object goes.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>

namespace hv::testing {

class ScopedEnv {
 public:
  // Remembers `name` without changing it; Set changes it later.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) saved_ = old;
  }
  // Sets `name` to `value`, or unsets it for nullopt.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) {
    Set(value);
  }
  ~ScopedEnv() { Set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable to `value`, or unsets it for nullptr.
  void Set(const char* value) { Set(value ? std::optional<std::string>(value) : std::nullopt); }
  // Sets the variable to `value`, or unsets it for nullopt.
  void Set(const std::optional<std::string>& value) {
#if defined(_WIN32)
    // The C runtime's copy, which getenv and the time functions read; an
    // empty value removes the variable.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The process's time zone (TZ) for a scope: local times are taken in `tz`
// until the object goes, then in the zone from before.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace hv::testing
