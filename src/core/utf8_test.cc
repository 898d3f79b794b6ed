/*
 * Checks DecodeRune on well-formed sequences of one to four bytes and on each kind of malformed
 * one, then the validity check and the repair built on it.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},      // a real replacement character
      {"\xC3", 0xFFFD, 1},              // cut short
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\x80", 0xFFFD, 1},              // stray continuation byte
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [cp, len] = DecodeRune(c.in);
    EXPECT_EQ(cp, c.cp);
    EXPECT_EQ(len, c.len);
  }
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("caf\xC3\xA9 \xEF\xBF\xBD"));
  EXPECT_FALSE(ValidUtf8("ok\xC3"));
  // The literal is split after \xFF because a hex escape would otherwise take in the "b". The
  // surrogate ED A0 80 becomes three replacement characters: ED is refused, then A0 and 80 are
  // stray continuation bytes.
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b\xC3\xA9\xED\xA0\x80"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace hv
