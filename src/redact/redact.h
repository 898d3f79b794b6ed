// Scrubbing of credentials from text that leaves the machine (crash reports,
// console lines sent to the gateway): bearer values, JSON Web Tokens, long
// opaque tokens and device-link user codes become "[redacted]".
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace hv::redact {

// The pattern, compiled once.
const re2::RE2& Pattern();

// `s` with every match of the pattern replaced by "[redacted]". The text is
// scrubbed as valid UTF-8: a byte that is not becomes U+FFFD first, so it
// cannot cut a credential short.
std::string Redact(std::string_view s);

}  // namespace hv::redact
