// The token file: one machine-wide file holding the device credential,
// encrypted so that only this machine opens it (DPAPI on Windows, AES-GCM
// keyed from the machine id elsewhere). Absent means not linked.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "tokens/tokens.h"

namespace hv::devicelink {

// The fixed 32-byte entropy label of the protection, the same both ways.
inline constexpr std::string_view kEntropyLabel = "halvorn-agent-device-token-v1-00";
static_assert(kEntropyLabel.size() == 32);

// <data directory>/identity/device-token.bin.
std::filesystem::path TokenPath();

// Encrypts and stores a complete token, replacing any earlier file
// atomically (a failure leaves the earlier file in place).
Error StoreToken(const tokens::DeviceToken& token);
// The stored token; kErrNoStoredDevice when there is no file.
Result<tokens::DeviceToken> LoadToken();
// Removes the token file; a missing file counts as success.
Error WipeToken();

}  // namespace hv::devicelink
