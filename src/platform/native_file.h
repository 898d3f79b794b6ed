// Files read and written through the operating system's own calls, for code
// that needs more than streams give: creation that never goes through a
// link, positioned reads from one open file, holes, truncation, syncs to
// disk and write-back hints. POSIX: a descriptor; Windows: a handle.
//
// Errors read "<op> <path>: <the system's text>", op being "open", "read",
// "seek", "write", "truncate", "stat", "sync" or "close".
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/result.h"

namespace hv::platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
};

// What is at `path` (the link itself when `follow` is false); nullopt when
// nothing is. Errors: "stat <path>: ...".
Result<std::optional<FileStatus>> StatusOf(const std::filesystem::path& path, bool follow);

class NativeFile {
 public:
  enum class Mode {
    kRead,       // an existing file, for reading
    kCreateNew,  // a new file for writing; refused when the name is taken, even by a link
    kReplace,    // created, or emptied when it exists, for writing
  };

  NativeFile() = default;
  ~NativeFile();
  NativeFile(NativeFile&& other) noexcept;
  NativeFile& operator=(NativeFile&& other) noexcept;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;

  static Result<NativeFile> Open(const std::filesystem::path& path, Mode mode);

  bool IsOpen() const { return native_ != kNone; }
  const std::filesystem::path& path() const { return path_; }

  // Up to `n` bytes from the current position; 0 at the end.
  Result<std::size_t> Read(void* buf, std::size_t n);
  // Up to `n` bytes from `offset`, leaving the current position alone; safe
  // beside other calls on another thread.
  Result<std::size_t> ReadAt(void* buf, std::size_t n, std::int64_t offset) const;
  // Moves the position to `offset` from the start.
  Error Seek(std::int64_t offset);
  // Moves the position `n` bytes on; written past, the gap is a hole.
  Error Skip(std::int64_t n);
  // Writes all of `data` at the current position.
  Error Write(const void* data, std::size_t n);
  Error Truncate(std::int64_t size);
  Result<FileStatus> Status() const;
  // Waits until the file's data is on the disk.
  Error Sync();
  // Asks the system to begin writing back the bytes written so far from
  // `offset` on (all of them when `length` is 0). POSIX: returns at once
  // (sync_file_range), a later SyncFileSystem waits for them. Windows has no
  // such request: there it is a flush that waits, whole file.
  void StartSync(std::int64_t offset, std::int64_t length) const;
  // The file will be read from start to end (read-ahead hint; POSIX only).
  void AdviseSequential() const;
  // Closes the file; the system's last word on its writes shows here.
  Error Close();

 private:
  static constexpr std::intptr_t kNone = -1;  // both systems' "none"
  NativeFile(std::intptr_t native, std::filesystem::path path) : native_(native), path_(std::move(path)) {}
  Error Failure(const char* op) const;

  std::intptr_t native_ = kNone;
  std::filesystem::path path_;
};

// Removes the file (never a directory) at `path`; a missing file is an
// error too. POSIX: unlink. Errors: "remove <path>: ...".
Error RemoveFile(const std::filesystem::path& path);

// Syncs the file or directory at `path` (a directory: the names in it).
// Windows journals directory changes itself: a directory needs nothing.
Error SyncPath(const std::filesystem::path& path);

// Waits until everything written on the file system that holds `dir`, and
// every StartSync asked there, is on the disk. POSIX: syncfs. Windows:
// StartSync already waited, so there is nothing left to wait for.
Error SyncFileSystem(const std::filesystem::path& dir);

}  // namespace hv::platform
