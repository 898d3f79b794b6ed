// The named steps of backup and restore, exposed for the module's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "core/result.h"

namespace hv::backup::internal {

// --- File selection ---------------------------------------------------------

// Go's path.Match on "/"-separated text: "*", "?", "[...]" (with "^"
// negation and ranges) within one element. Error: "syntax error in pattern".
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);
// The matches of a "/"-separated pattern relative to `base`, as relative
// "/"-separated paths, in lexical order. Errors as GlobMatch.
Result<std::vector<std::string>> Glob(const std::filesystem::path& base, std::string_view pattern);

std::string MapWorldPath(std::string_view pattern, std::string_view world);
bool Excluded(std::string_view rel, const std::vector<std::string>& patterns);
// Relative "/"-separated paths, sorted by their backslash form.
Result<std::vector<std::string>> CollectFiles(const std::filesystem::path& server_dir, std::string_view world,
                                              const std::vector<std::string>& paths,
                                              const std::vector<std::string>& exclude);

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
using Snapshot = std::vector<std::pair<std::string, FileStamp>>;
Result<Snapshot> SnapshotSet(const std::filesystem::path& server_dir, const std::vector<std::string>& files);

// --- Archive ----------------------------------------------------------------

std::string SanitizeId(std::string_view id);
std::filesystem::path UniquePath(const std::filesystem::path& path);
std::filesystem::path SidecarPath(const std::filesystem::path& archive);
// Local time as YYYYMMDD-HHMMSS.
std::string StampLocal(SystemTime t);
// Whether `name` is stored without compression.
bool StoreOnly(std::string_view name);

struct ZipWritten {
  int64_t bytes = 0;
  std::string sha256;
};
// Writes the archive to `tmp` (files from `server_dir`, then "manifest.json"),
// hashing every file and the whole archive, and syncs it to disk. Fills
// manifest.files and total_bytes. `on_file` is called after each file with
// (index from 1, path). On failure the temporary file is removed.
Result<ZipWritten> WriteZip(const std::filesystem::path& tmp, const std::filesystem::path& server_dir,
                            const std::vector<std::string>& files, Manifest& manifest,
                            const std::function<void(size_t, const std::string&)>& on_file);

// The ".zip" files of a directory, full paths, ascending.
Result<std::vector<std::filesystem::path>> ListArchives(const std::filesystem::path& dir);
// True when the archive's sidecar parses, names a hash and the archive's
// size equals its archive_bytes.
bool SidecarMatches(const std::filesystem::path& archive);

}  // namespace hv::backup::internal
