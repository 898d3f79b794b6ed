// Pieces of the Server List Ping exchange, exposed for the module's tests and
// for tests elsewhere that play a server's side of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "slp/slp.h"

namespace hv::slp::internal {

// The protocol's VarInt: 7-bit groups, least significant first, high bit set
// while more follow; 32-bit signed, at most 5 bytes (-1 is FF FF FF FF 0F).
std::string EncodeVarInt(int32_t value);

// Decodes the status document (the JSON text of a status response) into a
// Status, Latency left zero. Keys match without regard to case; unknown keys
// are ignored. Errors carry the decoder's text (no "slp: " prefix).
Result<Status> DecodeStatus(std::string_view json_text);

// The plain text of a chat component given as JSON text: a string, or an
// object's "text" followed by its "extra" components, legacy codes stripped.
// Anything else is "".
std::string FlattenDescription(std::string_view json_text);

// Removes each "§" together with the character after it. Text without "§"
// comes back unchanged; in text with one, bytes that are not UTF-8 become
// U+FFFD.
std::string StripLegacyCodes(std::string_view s);

}  // namespace hv::slp::internal
