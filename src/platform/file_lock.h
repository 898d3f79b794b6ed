// An exclusive lock on a file, held while the object lives, so that two
// agents (or two installs of one agent) never work in one directory at once.
// POSIX: flock on the file. Windows: the file opened without sharing, so no
// other opener gets it while it is held.
//
// This header stays free of third-party includes (MinGW syntax check).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/context.h"
#include "core/result.h"

namespace hv::platform {

class FileLock {
 public:
  // Creates the file when it is missing and takes the lock; while another
  // holder has it, tries again every 200 ms until `ctx` ends ("wait for lock
  // <path>: <ctx's error>", with the context's error as its cause).
  static Result<FileLock> Acquire(const Context& ctx, const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  // A descriptor (POSIX) or a handle (Windows); both systems' "none" is -1.
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = kNone;
};

}  // namespace hv::platform
