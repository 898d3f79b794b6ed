// The system's trusted root certificates, for a TLS client that does not
// read the system's own store (gRPC on Windows).
//
// Windows: the certificates of the "ROOT" system store that Windows trusts
// for server authentication, as PEM: a certificate also in the "Disallowed"
// store, or whose purposes set in the store leave out server
// authentication, is left out. Windows fills the store on demand (its
// automatic root update adds a root when a chain first needs it), so a root
// the machine has never met is not there yet.
// POSIX: "" (OpenSSL's default bundle is the system's).
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <string>

namespace hv::platform {

// The roots as PEM certificates, one after another; "" when there are none
// or the store cannot be read.
std::string SystemRootCertificates();

}  // namespace hv::platform
