#include "platform/root_certificates.h"

namespace hv::platform {

// OpenSSL reads the system's bundle itself.
std::string SystemRootCertificates() { return ""; }

}  // namespace hv::platform
