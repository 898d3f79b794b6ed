// Path discipline: the one place where names that come from outside (a
// modpack index, a recipe, an archive member) become paths on disk.
//
// The rules are the Windows ones, applied on every platform: backslashes are
// separators, a drive ("C:") or a UNC share ("\\host\share") marks a name as
// absolute, and ".." may never climb above the root it is joined to. A name
// crafted for Windows therefore cannot escape on Linux either. The joined
// path uses the native separator.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hv {

// Joins a relative path from outside (modpack file paths, override names)
// with the server directory. Errors, unwrapped, naming the path in its slash
// form:
//   "path discipline: empty path"
//   "path discipline: %q must be relative to the server directory"
//   "path discipline: %q escapes the server directory"
//   "path discipline: %q names the server directory, not a file"
Result<std::filesystem::path> SecureJoin(const std::filesystem::path& server_dir, std::string_view rel);

// The rules of SecureJoin for a caller whose messages name the path as it
// was written (`shown`): the cleaned slash form of `rel`, never "." or
// above its root.
Result<std::string> CleanRelativeFile(std::string_view rel, std::string_view shown);

// Joins a sub-directory named by a recipe with an extraction root. Errors:
//   "subdir %q must be relative", "subdir %q escapes the archive"
Result<std::filesystem::path> SecureSubdir(const std::filesystem::path& root, std::string_view name);

// --- Building blocks, for the few callers with rules of their own ---------

// Every backslash turned into a forward slash.
std::string ToSlash(std::string_view name);

// True when the name (in either separator form) starts with a Windows
// volume: "X:" (a drive, also drive-relative "C:x") or two separators (a
// UNC share or a device path such as \\?\ or \\.\), or the NT prefix \??\.
bool HasVolumeName(std::string_view name);

// Lexical clean of a slash-separated path, as Go's path.Clean: "." segments
// dropped, ".." resolved where possible, repeated slashes collapsed; "" and
// everything that cancels out gives ".". A rooted path stays rooted and
// ".." cannot climb above its root.
std::string CleanSlashPath(std::string_view path);

// True for a cleaned relative path that leaves its root: ".." or "../...".
bool EscapesRoot(std::string_view cleaned);

// `root` joined with a cleaned, relative, slash-separated path, using the
// native separator. "." gives `root` itself.
std::filesystem::path JoinCleaned(const std::filesystem::path& root, std::string_view cleaned);

// The archive-member rule shared by the zip and tar readers: the member's
// output path under `target`, or an error naming the member as stored:
//   "<kind> member %q has an absolute path", "<kind> member %q escapes the target dir"
// where kind is "zip" or "tar". A name rooted without a volume ("/abs" or
// "\abs") is not absolute and lands under the target.
Result<std::filesystem::path> MemberPath(const std::filesystem::path& target, std::string_view name,
                                         std::string_view kind);

}  // namespace hv
