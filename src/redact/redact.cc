#include "redact/redact.h"

#include <re2/re2.h>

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
  std::string out(s);
  re2::RE2::GlobalReplace(&out, Pattern(), "[redacted]");
  return out;
}

}  // namespace hv::redact
