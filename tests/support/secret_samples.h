// Texts shaped like the secrets the redaction pattern masks (a 40-digit hash,
// a JWT), for tests that check a secret never leaves the agent unmasked.
#pragma once

#include <string>

namespace hv::testing {

inline const std::string kHashLike = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kJwtLike = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

}  // namespace hv::testing
