// Machine-bound protection of small secrets (the device credential).
//
// Windows: DPAPI with the local-machine flag and the caller's entropy label.
// Elsewhere: AES-256-GCM with a key derived by HKDF-SHA-256 from the
// machine id (/etc/machine-id, else /var/lib/dbus/machine-id) and the
// entropy label; the blob is nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes),
// nothing else. A blob made on another machine does not open.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace hv::platform {

// Encrypts `plaintext` so that only this machine can open it.
Result<std::string> ProtectForMachine(std::string_view plaintext, std::string_view entropy);

// Opens a blob made by ProtectForMachine on this machine with the same
// entropy. The caller zeroes the returned plaintext when done with it.
Result<std::string> UnprotectForMachine(std::string_view blob, std::string_view entropy);

// Overwrites `s` with zeros (a write the compiler may not drop).
void Cleanse(std::string& s);

// The words that name the protection step in error texts: "DPAPI protect"
// and "DPAPI unprotect" on Windows, "protect token" and "unprotect token"
// elsewhere.
std::string_view ProtectWord();
std::string_view UnprotectWord();

// Creates the directory `dir` with its parents, readable by the owner only
// (0700; an existing directory with looser modes is tightened).
Error MakePrivateDir(const std::filesystem::path& dir);

// Creates the file `path` anew with mode 0600 and writes `data` to it, never
// following a symbolic link; a leftover entry of that name is removed first.
Error WritePrivateFile(const std::filesystem::path& path, std::string_view data);

// The folder that holds the machine-wide credential files: the agent's data
// directory (on Windows %ProgramData%\Halvorn, C:\ProgramData\Halvorn when
// ProgramData is unset).
std::filesystem::path CredentialRoot();

}  // namespace hv::platform
