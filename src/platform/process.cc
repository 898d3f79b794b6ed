// The parts of the process layer that are the same on every platform.
#include "platform/process.h"

#include <cstring>

namespace hv::platform {

const Error kErrProcessNotFound("process not found");

namespace {

// Returns an offset counted from the start of `data`, not from `from`, so callers can use it as a
// position directly. The early return also covers an empty view, whose data pointer may be null.
std::size_t FindNewline(std::string_view data, std::size_t from) {
  if (from >= data.size()) return std::string_view::npos;
  const void* p = std::memchr(data.data() + from, '\n', data.size() - from);
  return p == nullptr ? std::string_view::npos
                      : static_cast<std::size_t>(static_cast<const char*>(p) - data.data());
}

}  // namespace

void LineCutter::Feed(std::string_view data, const OutputSink& sink) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (discarding_) {
      // The rest of a line that was already cut: drop it up to its end.
      std::size_t nl = FindNewline(data, pos);
      if (nl == std::string_view::npos) return;
      discarding_ = false;
      pos = nl + 1;
      continue;
    }
    if (!partial_.empty()) {
      // Complete the line begun by an earlier chunk.
      std::size_t nl = FindNewline(data, pos);
      std::size_t end = nl == std::string_view::npos ? data.size() : nl;
      std::size_t len = end - pos;
      // The limit counts the bytes before the line feed. With a limit of 8, a pending "0123"
      // followed by "456789\n" gives 4 + 6 > 8, so "4567" is added and "89" is dropped. The
      // subtraction below cannot wrap, because `partial_` never holds more than `max_line_` bytes
      // between steps.
      if (partial_.size() + len > max_line_) {
        partial_.append(data.substr(pos, max_line_ - partial_.size()));
        partial_.push_back('\n');
        sink(partial_);
        partial_.clear();
        // No line feed yet means the dropped line goes on into the next chunk, so that state has
        // to outlive this call.
        if (nl == std::string_view::npos) {
          discarding_ = true;
          return;
        }
        pos = nl + 1;
        continue;
      }
      partial_.append(data.substr(pos, len));
      if (nl == std::string_view::npos) return;
      partial_.push_back('\n');
      sink(partial_);
      partial_.clear();
      pos = nl + 1;
      continue;
    }
    // Whole lines straight from the caller's buffer, as one run per call.
    std::size_t run = pos;
    for (;;) {
      std::size_t nl = FindNewline(data, pos);
      if (nl == std::string_view::npos) {
        if (pos > run) sink(data.substr(run, pos - run));
        std::string_view tail = data.substr(pos);
        // A tail of exactly `max_line_` bytes stays pending, since its line feed may come first in
        // the next chunk.
        if (tail.size() > max_line_) {
          std::string cut(tail.substr(0, max_line_));
          cut.push_back('\n');
          sink(cut);
          discarding_ = true;
        } else {
          partial_.assign(tail);
        }
        return;
      }
      if (nl - pos > max_line_) {
        // The whole lines gathered so far go out before the cut line, which keeps the sink's
        // output in stream order.
        if (pos > run) sink(data.substr(run, pos - run));
        std::string cut(data.substr(pos, max_line_));
        cut.push_back('\n');
        sink(cut);
        pos = nl + 1;
        run = pos;
        continue;
      }
      pos = nl + 1;
      if (pos == data.size()) {
        sink(data.substr(run, pos - run));
        return;
      }
    }
  }
}

void LineCutter::Finish(const OutputSink& sink) {
  // Clearing the flag lets the cutter start on a new stream. A line that was already cut left
  // `partial_` empty, so nothing more is delivered for it.
  discarding_ = false;
  if (partial_.empty()) return;
  partial_.push_back('\n');
  sink(partial_);
  partial_.clear();
}

}  // namespace hv::platform
