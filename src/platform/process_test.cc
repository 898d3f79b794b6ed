/*
 * Checks how LineCutter splits a byte stream, by feeding it chunks and comparing the exact
 * sequence of sink calls. A table of small inputs covers lines joined across chunks, the length
 * limit and the end of input, and a second test feeds far more data than the limit to see that the
 * pending bytes stay bounded. Both record through the same helper, so a change in how lines are
 * grouped into calls fails a test even when the joined text is the same.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::platform {
namespace {

struct Calls {
  std::vector<std::string> chunks;
  OutputSink Sink() {
    // Each view is copied into a string because the cutter clears or reuses its buffer after the
    // call. The lambda holds `this`, so the Calls object must outlive the sink.
    return [this](std::string_view s) { chunks.emplace_back(s); };
  }
};

TEST(LineCutter, CutsStreamsIntoBoundedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    bool finish;
    std::vector<std::string> want;  // the sink's calls, in order
  };
  const Case cases[] = {
      {"whole lines pass in one call", {"a\nb\n"}, false, {"a\nb\n"}},
      {"partial line waits for its end", {"ab", "c\nd"}, false, {"abc\n"}},
      {"partial line delivered at the end", {"ab", "c\nd"}, true, {"abc\n", "d\n"}},
      {"empty lines and carriage returns are kept", {"\n\r\n"}, false, {"\n\r\n"}},
      {"line of exactly the limit", {"01234567\n"}, false, {"01234567\n"}},
      {"limit reached across chunks", {"01234567", "\n"}, false, {"01234567\n"}},
      {"over-long line in one chunk", {"x\n0123456789\nok\n"}, false, {"x\n", "01234567\n", "ok\n"}},
      {"over-long line across chunks", {"0123", "4567", "89", "ab\nok\n"}, false, {"01234567\n", "ok\n"}},
      {"over-long tail is cut once", {"0123456789", "abcdef", "gh"}, true, {"01234567\n"}},
      {"over-long partial then more", {"0123", "456789\nok\n"}, false, {"01234567\n", "ok\n"}},
      {"nothing pending at the end", {"a\n"}, true, {"a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 8 makes "01234567" the longest line that passes uncut.
    LineCutter cutter(8);
    Calls calls;
    for (const auto& chunk : c.input) cutter.Feed(chunk, calls.Sink());
    if (c.finish) cutter.Finish(calls.Sink());
    EXPECT_EQ(calls.chunks, c.want);
  }
}

TEST(LineCutter, MemoryStaysBoundedWithoutLineFeeds) {
  LineCutter cutter(1024);
  Calls calls;
  std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 100; ++i) {
    cutter.Feed(chunk, calls.Sink());
    EXPECT_LE(cutter.Pending(), 1024u);
  }
  cutter.Feed("\nnext\n", calls.Sink());
  // The first chunk yields the cut line and the other 99 are dropped whole. The leading "\n" only
  // ends that line, so "next\n" is the second call.
  ASSERT_EQ(calls.chunks.size(), 2u);
  EXPECT_EQ(calls.chunks[0], std::string(1024, 'y') + "\n");
  EXPECT_EQ(calls.chunks[1], "next\n");
}

}  // namespace
}  // namespace hv::platform
