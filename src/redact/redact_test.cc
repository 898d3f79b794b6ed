#include "redact/redact.h"

#include <gtest/gtest.h>

namespace hv::redact {
namespace {

TEST(Redact, EachAlternative) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // bearer value, any case, any white space
      {"Authorization: Bearer abc.def-123", "Authorization: [redacted]"},
      {"BEARER\ttok", "[redacted]"},
      {"bearer", "bearer"},
      // JSON Web Token
      {"jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt=[redacted] end"},
      {"eyJshort.abcde.abcde", "eyJshort.abcde.abcde"},
      // 40 or more of the URL-safe alphabet: hashes, keys
      {"sha " + std::string("0123456789abcdef0123456789abcdef01234567"), "sha [redacted]"},
      {"39 " + std::string(39, 'a'), "39 " + std::string(39, 'a')},
      {"key_" + std::string(36, 'Z') + " rest", "[redacted] rest"},
      // device-link user codes, whole words from the 30-letter alphabet
      {"enter code WDJB-MJHT now", "enter code [redacted] now"},
      {"code wdjb-mjht", "code [redacted]"},
      {"ABCI-MJHT", "ABCI-MJHT"},    // I is not in the alphabet
      {"XWDJB-MJHT", "XWDJB-MJHT"},  // not a whole word
      {"1234-5678", "1234-5678"},    // 0 and 1 are not in the alphabet
      {"nothing secret here", "nothing secret here"},
      // a byte that is not UTF-8 does not end a bearer value early
      {"Authorization: Bearer abc\xff"
       "defghijkl tail",
       "Authorization: [redacted] tail"},
      {"bearer \xc3(secret", "[redacted]"},
      // what masking leaves is masked too: the code is a whole word once the
      // token glued to it is masked
      {"code WDJB-MJHTeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl shown",
       "code [redacted][redacted] shown"},
      {"bearer " + std::string(40, 'a'), "[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

}  // namespace
}  // namespace hv::redact
