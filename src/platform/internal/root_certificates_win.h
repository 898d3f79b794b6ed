// The Windows side of SystemRootCertificates, over stores a test can make.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wincrypt.h>

#include <string>

namespace hv::platform::internal {

// The certificates of `roots` trusted for server authentication, as PEM:
// none that is also in `disallowed` (which may be null), none whose
// enhanced key usage property (the purposes set in the store) leaves out
// server authentication.
std::string ServerAuthRootsPem(HCERTSTORE roots, HCERTSTORE disallowed);

}  // namespace hv::platform::internal
