// ASCII string helpers: case folding and white space, the byte-wise rules the
// agent's protocols and files use (no locale, no Unicode tables).
#pragma once

#include <string>
#include <string_view>

namespace hv {

// True for the ASCII white space bytes: space, \t, \n, \v, \f and \r.
bool IsAsciiSpace(char c);

// The byte with A-Z lowered; other bytes as they are.
char AsciiToLower(char c);

// `s` with A-Z lowered; other bytes as they are.
std::string AsciiStrToLower(std::string_view s);

// True when `a` and `b` are the same ignoring the case of A-Z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `s` without leading and trailing ASCII white space.
std::string_view StripAsciiWhitespace(std::string_view s);

}  // namespace hv
