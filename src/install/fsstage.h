// File-system steps shared by the installers: output files that are either
// complete or absent (partial files renamed into place, atomic writes), and
// the staged replacement of a whole directory from an archive.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace hv::install {

// A file being written. Errors read like Go's ("open <path>: <reason>",
// "write <path>: ...", "close <path>: ..."). The destructor closes a file
// still open and ignores errors; it never deletes anything.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Creates the file, or truncates an existing one unless `exclusive`.
  static Result<OutFile> Create(const std::filesystem::path& path, bool exclusive = false);

  Error Write(std::string_view data);
  // Flushes and closes; the file's last error shows here.
  Error Close();
  bool IsOpen() const { return f_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::FILE* f_ = nullptr;
  std::filesystem::path path_;
};

// A new, empty partial file beside `dest`: dest's name with ".partial-" and
// a random suffix appended, created exclusively.
Result<OutFile> CreatePartial(const std::filesystem::path& dest);

// Removes a file, ignoring errors (cleanup on failure paths).
void RemoveQuietly(const std::filesystem::path& path);

// `path` with `suffix` appended to its last element ("dir" -> "dir.staging");
// a trailing separator of `path` is ignored.
std::filesystem::path WithSuffix(const std::filesystem::path& path, std::string_view suffix);

// Writes a small file whole or not at all: a temporary file ".tmp-<random>"
// in the same directory, all bytes, close, rename over `path`. On failure
// the temporary is removed and `path` is untouched. Mode 0644.
Error AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes);

// --- Staged replacement of a directory -------------------------------------

// How each step's failure reads; each wraps (or replaces) the cause.
struct StageWords {
  std::function<Error(const Error&)> extract;   // extraction into the staging directory failed
  std::function<Error(const Error&)> subdir;    // the sub-directory was refused by SecureSubdir
  std::function<Error()> subdir_missing;        // the sub-directory is not a directory
  std::function<Error(const Error&)> marker;    // writing the marker failed
  std::function<Error(const Error&)> clear;     // removing the old target failed
  std::function<Error(const Error&)> finalize;  // renaming the tree into place failed
};

struct StagedReplacement {
  std::filesystem::path archive;  // deleted after the attempt, whatever its outcome
  std::string format;             // "zip", "tar.gz" or "tar.xz"
  std::filesystem::path target;   // the directory being replaced
  std::string subdir;             // optional: install only this sub-directory of the archive
  // Optional check of the chosen tree before anything is replaced; its error
  // is returned as it is.
  std::function<Error(const std::filesystem::path& tree)> check;
  std::string marker_name;  // optional marker file written into the tree (0644)
  std::string marker_content;
  StageWords words;
};

// Replaces `target` by the archive's tree: clear "<target>.staging", extract
// into it, choose the tree (the staging directory or its sub-directory),
// check it, write the marker, remove the old target, rename the tree into
// place. The staging directory is removed on every failure and, when a
// sub-directory was chosen, after success too. Before the old target is
// removed a failure leaves it intact.
Error StagedReplace(const StagedReplacement& r);

// The staged replacements of the installers, with their messages.
//   Native install of `url` (marker ".native-install" = sha256 + "\n").
StagedReplacement NativeInstallStage(const std::filesystem::path& archive, std::string format,
                                     const std::filesystem::path& server_dir, std::string subdir,
                                     const std::string& sha256, const std::string& url);
//   Java runtime `release` (marker ".release" = release + "\n"); java is
//   looked for by the caller afterwards.
StagedReplacement RuntimeStage(const std::filesystem::path& zip, const std::filesystem::path& runtime_dir,
                               const std::string& release, std::string format = "zip");
//   SteamCMD bootstrap: the tree must hold `program` (steamcmd.exe, or the
//   native build's script); no marker.
StagedReplacement SteamcmdStage(const std::filesystem::path& archive,
                                const std::filesystem::path& steamcmd_dir, const std::string& program,
                                std::string format = "zip");

}  // namespace hv::install
