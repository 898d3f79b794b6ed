// Helpers the Windows process sources of the platform layer share: an owned
// handle and the quoting of one command-line argument.
#pragma once

#include <windows.h>

#include <string>

namespace hv::platform::internal {

// Owns a handle; INVALID_HANDLE_VALUE is taken as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  HANDLE* Out() {
    reset();
    return &h_;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// Quotes one argument the way the C runtime's command-line parser reads it
// back.
inline void AppendArg(std::string& out, const std::string& s) {
  if (s.empty()) {
    out += "\"\"";
    return;
  }
  bool needs_backslash = s.find_first_of("\"\\") != std::string::npos;
  bool has_space = s.find_first_of(" \t") != std::string::npos;
  if (!needs_backslash && !has_space) {
    out += s;
    return;
  }
  if (!needs_backslash) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (has_space) out += '"';
  int slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      for (; slashes > 0; --slashes) out += '\\';
      out += '\\';
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (has_space) {
    for (; slashes > 0; --slashes) out += '\\';
    out += '"';
  }
}

}  // namespace hv::platform::internal
