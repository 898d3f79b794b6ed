/*
 * Pins the ASCII-only behaviour of the string helpers, mostly at its edges: bytes next to the
 * letter ranges, UTF-8 text, and empty or all-blank input.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

TEST(Strings, CaseFoldingIsAsciiOnly) {
  // '@' and '[' sit on either side of A-Z, '`' and '{' on either side of a-z, so an off-by-one
  // range would show here.
  EXPECT_EQ(AsciiStrToLower("MiXeD-Case_09@[`{"), "mixed-case_09@[`{");
  EXPECT_EQ(AsciiStrToLower("AbC-9"), "abc-9");
  EXPECT_EQ(AsciiStrToLower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "Été" keeps its É

  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Java", "jAVA", true},
      {"java", "javac", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"C:\\Srv", "c:\\srv", true},
      {"CDN.Modrinth.com", "cdn.modrinth.COM", true},
      {"cdn.modrinth.com", "cdn.modrinth.co", false},
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Strings, StripsAsciiWhitespaceOnBothEnds) {
  EXPECT_EQ(StripAsciiWhitespace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(StripAsciiWhitespace("   "), "");
  EXPECT_EQ(StripAsciiWhitespace(""), "");
  EXPECT_EQ(StripAsciiWhitespace("x"), "x");
  // A non-breaking space (U+00A0) is not ASCII white space.
  EXPECT_EQ(StripAsciiWhitespace("\xC2\xA0x"), "\xC2\xA0x");
}

}  // namespace
}  // namespace hv
