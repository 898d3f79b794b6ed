// Files that must never be seen half-written, and small file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace hv {

inline constexpr std::filesystem::perms kFileMode = static_cast<std::filesystem::perms>(0644);
inline constexpr std::filesystem::perms kDirMode = static_cast<std::filesystem::perms>(0755);

// Writes `data` to a unique temporary name in the same directory (two
// writers never share one), syncs and closes it, sets `mode`, renames it over
// `path` and syncs the directory, so that a crash or power loss leaves the old
// file or the new one, never a partial one. The temporary is removed on any
// failure; an existing `path` is left untouched unless the rename succeeds.
// The directory must exist. A failed call's error holds an AtomicWriteFailure
// that says which step failed.
Error AtomicWrite(const std::filesystem::path& path, std::string_view data,
                  std::filesystem::perms mode = kFileMode);

// The node of an AtomicWrite error: `temp` is the temporary name; `committing`
// is true when the data was written and the rename (or the directory sync
// after it) failed, false when writing the temporary failed.
class AtomicWriteFailure : public ErrorBase {
 public:
  AtomicWriteFailure(std::string message, std::filesystem::path temp_path, bool in_commit)
      : ErrorBase(std::move(message)), temp(std::move(temp_path)), committing(in_commit) {}

  std::filesystem::path temp;
  bool committing;
};

// Creates `dir` with its parents (mode 0755 unless given).
Error MakeDirs(const std::filesystem::path& dir, std::filesystem::perms mode = kDirMode);

// The whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Whether `path` (links followed) names something that is not a directory;
// false when it is missing or cannot be looked at.
bool IsFile(const std::filesystem::path& path);

// A unique temporary name beside `path` ("<name>.tmp-<random>").
std::filesystem::path TempSibling(const std::filesystem::path& path);

// Removes the temporary files that writes into `dir` (not below it) left
// when they were cut short by a crash or a kill: names TempSibling gives.
// Only for a directory nothing else writes into at the time.
void RemoveStaleTempSiblings(const std::filesystem::path& dir);

}  // namespace hv
