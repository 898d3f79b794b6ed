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

// Writes `data` to a temporary name in the same directory, flushes and closes
// it, sets `mode` and renames it over `path`. The temporary is removed on any
// failure; an existing `path` is left untouched unless the rename succeeds.
// The directory must exist.
Error atomic_write(const std::filesystem::path& path, std::string_view data,
                   std::filesystem::perms mode = kFileMode);

// Creates `dir` with its parents (mode 0755 unless given).
Error make_dirs(const std::filesystem::path& dir, std::filesystem::perms mode = kDirMode);

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// A unique temporary name beside `path` ("<name>.tmp-<random>").
std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace hv
