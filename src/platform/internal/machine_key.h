// The POSIX key derivation behind ProtectForMachine, with the machine id as a
// parameter so that tests can make a blob of "another machine".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace hv::platform::internal {

// The machine id: the first line of /etc/machine-id, else of
// /var/lib/dbus/machine-id.
Result<std::string> ReadMachineId();

// AES-256-GCM under HKDF-SHA-256(ikm = machine id, no salt, info = entropy).
Result<std::string> SealWithMachineId(std::string_view machine_id, std::string_view entropy,
                                      std::string_view plaintext);
Result<std::string> OpenWithMachineId(std::string_view machine_id, std::string_view entropy,
                                      std::string_view blob);

}  // namespace hv::platform::internal
