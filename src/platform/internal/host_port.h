// The "host:port" text of an address, as dial errors show it.
#pragma once

#include <cstdint>
#include <string>

namespace hv::platform::internal {

// "host:port", with an IPv6 literal in brackets ("[::1]:25565").
std::string JoinHostPort(const std::string& host, uint16_t port);

}  // namespace hv::platform::internal
