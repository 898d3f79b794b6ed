// Self-update on this platform: what the agent's own installer package is
// called, where it is staged, how it is read back for verification and how
// it is handed to the system's installer.
//
//   Windows: "hv-agent-<version>.msi" in the temporary directory, handed to
//            %SystemRoot%\System32\msiexec.exe /i <package> /passive, detached.
//   Linux:   "hv-agent-<version>.deb" in <data dir>/updates (mode 0700, so no
//            other local user can plant or swap the package), handed to
//            xdg-open (the desktop's package installer asks the user), in a
//            new session with its standard streams on /dev/null; refused
//            where no desktop can ask (CheckInstallerHandOff).
//
// This header stays free of third-party includes: the Windows source is
// syntax-checked with MinGW, which sees only the standard library.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace hv::platform {

// The package format's short name, as messages and log keys name the file
// ("msi" / "deb").
#ifdef _WIN32
inline constexpr std::string_view kPackageKind = "msi";
#else
inline constexpr std::string_view kPackageKind = "deb";
#endif

// The path of the default update manifest on the service's download host
// ("/agent/manifest.json" / "/agent/linux/manifest.json").
#ifdef _WIN32
inline constexpr std::string_view kDefaultManifestPath = "/agent/manifest.json";
#else
inline constexpr std::string_view kDefaultManifestPath = "/agent/linux/manifest.json";
#endif

// "hv-agent-" + version + ".msi" / ".deb". The caller passes a version made
// only of safe characters (digits, letters, "-" and ".").
std::string PackageFileName(std::string_view version);

// Where downloaded packages wait for the user: the system's temporary
// directory on Windows, <data dir>/updates elsewhere.
std::filesystem::path DefaultUpdateDir();

// Creates the download directory, with its parents (mode 0755), and makes
// sure only the agent's user can write into it: on Linux the directory
// itself must be a real directory (not a symbolic link) owned by this user,
// and its mode is set to 0700. On Windows the directory is created with its
// parents. Errors name the failed step ("mkdir <dir>: ...").
Error MakeUpdateDir(const std::filesystem::path& dir);

// The SHA-256 of a staged package as lower-case hex. The file is opened
// without following a symbolic link in its last element, and must be a
// regular file. Errors read like "open <path>: <reason>".
Result<std::string> PackageSha256(const std::filesystem::path& package);

// Whether a hand-off (LaunchInstaller) can install a package here: the
// empty error when it can, else one that says why not.
//
// Windows: always; msiexec needs nothing of the agent's session.
// Linux: xdg-open gives the package to the desktop's package installer,
// which asks the user to confirm. Without a desktop session (neither
// DISPLAY nor WAYLAND_DISPLAY set) there is nobody to ask, and an agent run
// by the system's service manager (INVOCATION_ID set, and no MANAGERPID,
// which only a user's own service manager sets) has no desktop even when
// one is logged in: "no desktop session" / "the agent runs as a system
// service". Nothing would be installed, and an agent that left for the
// installer would simply be gone.
Error CheckInstallerHandOff();

// The command a person types to install `package` by hand: "cd <dir> &&
// sudo apt install ./<file>" (words quoted for the shell as needed) /
// msiexec /i "<path>".
std::string ManualInstallCommand(const std::filesystem::path& package);

// Hands `package` to the system's installer and returns without waiting for
// it; the installer outlives the agent.
//
// Windows: %SystemRoot%\System32\msiexec.exe /i <package> /passive, with
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP; "msiexec not found at <path>:
// <cause>" when it cannot be found.
// Linux: xdg-open <package>, found on PATH, in a new session with standard
// input, output and error on /dev/null; "xdg-open not found at <PATH>:
// <cause>" when PATH holds no executable xdg-open. A start failure is
// returned as it is.
Error LaunchInstaller(const std::filesystem::path& package);

}  // namespace hv::platform
