/*
 * Takes an exclusive advisory lock on a file, trying again until it is free or the context ends
 * the wait, and gives it up by closing the descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/errno_text.h"
#include "platform/file_lock.h"

namespace hv::platform {

namespace fs = std::filesystem;

Result<FileLock> FileLock::Acquire(const Context& ctx, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + path.string() + ": " + ErrnoText(errno));
  FileLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    // A lock held elsewhere and an interrupted call both lead to the sleep and another try; other
    // errors end the wait.
    if (errno != EWOULDBLOCK && errno != EINTR)
      return Error("lock " + path.string() + ": " + ErrnoText(errno));
    if (Error e = ctx.SleepFor(std::chrono::milliseconds(200))) {
      return Error::WithCause("wait for lock " + path.string() + ": " + e.message(), e);
    }
  }
}

FileLock::~FileLock() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
}

}  // namespace hv::platform
