/*
 * Wraps the POSIX file calls in a movable handle that owns one descriptor and remembers its path,
 * so an error can name both the operation and the file. Open makes the handle, the other methods
 * work through its descriptor, and Close or the destructor gives it up. Free functions do the work
 * that needs only a path, such as status, removal and syncing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/native_file.h"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

Error SysError(const char* op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Other types, such as a FIFO or a device, leave kind at its initial value.
FileStatus FromStat(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileKind::kSymlink;
  }
  out.size = static_cast<std::int64_t>(st.st_size);
  // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
  out.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

int Fd(std::intptr_t native) { return static_cast<int>(native); }

}  // namespace

// Only ENOENT counts as absence and gives an empty optional; other failures are errors. With
// follow false a link is described itself, so a dangling one is still found.
Result<std::optional<FileStatus>> StatusOf(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return std::optional<FileStatus>();
    return SysError("stat", path, errno);
  }
  return std::optional<FileStatus>(FromStat(st));
}

NativeFile::~NativeFile() {
  if (IsOpen()) ::close(Fd(native_));
}

// The source is left at kNone, so only one of the two handles closes the descriptor.
NativeFile::NativeFile(NativeFile&& other) noexcept
    : native_(std::exchange(other.native_, kNone)), path_(std::move(other.path_)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (IsOpen()) ::close(Fd(native_));
    native_ = std::exchange(other.native_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Reads errno, so it must be called before anything else can change it.
Error NativeFile::Failure(const char* op) const { return SysError(op, path_, errno); }

Result<NativeFile> NativeFile::Open(const fs::path& path, Mode mode) {
  int fd = -1;
  switch (mode) {
    case Mode::kRead:
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    case Mode::kCreateNew:
      // O_EXCL fails if the name is taken, even by a dangling link, so an existing file is never
      // opened or overwritten.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      break;
    case Mode::kReplace:
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      break;
  }
  if (fd < 0) return SysError("open", path, errno);
  return NativeFile(fd, path);
}

// May return fewer bytes than asked for; 0 for a nonzero n means end of file.
Result<std::size_t> NativeFile::Read(void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(Fd(native_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Failure("read");
  }
}

// pread leaves the file position alone, so it does not disturb Read, Seek or Skip.
Result<std::size_t> NativeFile::ReadAt(void* buf, std::size_t n, std::int64_t offset) const {
  for (;;) {
    const ssize_t got = ::pread(Fd(native_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Failure("read");
  }
}

Error NativeFile::Seek(std::int64_t offset) {
  if (::lseek(Fd(native_), static_cast<off_t>(offset), SEEK_SET) < 0) return Failure("seek");
  return {};
}

Error NativeFile::Skip(std::int64_t n) {
  if (::lseek(Fd(native_), static_cast<off_t>(n), SEEK_CUR) < 0) return Failure("seek");
  return {};
}

Error NativeFile::Write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  // write may take only part: if 4 of 10 bytes go out, p moves on by 4 and the next call gets 6.
  while (n > 0) {
    const ssize_t k = ::write(Fd(native_), p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Failure("write");
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

Error NativeFile::Truncate(std::int64_t size) {
  if (::ftruncate(Fd(native_), static_cast<off_t>(size)) != 0) return Failure("truncate");
  return {};
}

Result<FileStatus> NativeFile::Status() const {
  struct stat st {};
  if (::fstat(Fd(native_), &st) != 0) return Failure("stat");
  return FromStat(st);
}

Error NativeFile::Sync() {
  if (::fsync(Fd(native_)) != 0) return Failure("sync");
  return {};
}

void NativeFile::StartSync(std::int64_t offset, std::int64_t length) const {
  // Advisory: a later sync reports any write error.
  (void)::sync_file_range(Fd(native_), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

void NativeFile::AdviseSequential() const { ::posix_fadvise(Fd(native_), 0, 0, POSIX_FADV_SEQUENTIAL); }

Error NativeFile::Close() {
  // Cleared before the close, so that even after a failure the destructor does not close the
  // number again, which may by then belong to another file.
  const int fd = Fd(std::exchange(native_, kNone));
  if (::close(fd) != 0) return SysError("close", path_, errno);
  return {};
}

Error RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

// Read access is enough for fsync on Linux, so this also works for a directory, whose sync makes
// new or renamed entries durable.
Error SyncPath(const fs::path& path) {
  HV_ASSIGN_OR_RETURN(NativeFile f, NativeFile::Open(path, NativeFile::Mode::kRead));
  return f.Sync();
}

Error SyncFileSystem(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  const int rc = ::syncfs(fd);
  // Saved because the close below may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return SysError("sync", dir, err);
  return {};
}

}  // namespace hv::platform
