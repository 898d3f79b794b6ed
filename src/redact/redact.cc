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
  re2::RE2::GlobalReplace(&out, Pattern(), "[redacted]");
  return out;
}

}  // namespace hv::redact
