#include "redact/redact.h"

#include <re2/re2.h>

#include "core/utf8.h"

namespace hv::redact {

namespace {
constexpr const char* kPattern =
    R"((?i)(bearer\s+\S+|eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}|[A-Za-z0-9_-]{40,}|\b[2-9A-HJKMNP-TV-Z]{4}-[2-9A-HJKMNP-TV-Z]{4}\b))";
}

const re2::RE2& Pattern() {
  static const re2::RE2* re = new re2::RE2(kPattern);
  return *re;
}

std::string Redact(std::string_view s) {
  // RE2 reads text as UTF-8 and a run like \S+ ends at a byte that is not
  // (the rest of a token after it would survive); on a valid copy that byte
  // is U+FFFD, a character like any other.
  std::string out = ToValidUtf8(s);
  // A mask can complete a match the text did not hold: a user code glued to
  // a token is a whole word once the token is masked. Masking again until
  // nothing matches ends, since every match takes text that is not a mask.
  while (re2::RE2::GlobalReplace(&out, Pattern(), "[redacted]") > 0 &&
         re2::RE2::PartialMatch(out, Pattern())) {
  }
  return out;
}

}  // namespace hv::redact
