// Windows: file handles opened with full sharing, as the C runtime opens
// files, so that neither the game server nor the agent's own readers are
// locked out. kCreateNew is CREATE_NEW on the name itself (a reparse point
// there is never followed): the name must be free.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/native_file.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error SysError(const char* op, const fs::path& path, DWORD err) {
  return Wrap(internal::WinError(err), std::string(op) + " " + path.string() + ": ");
}

HANDLE H(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::int64_t MtimeNs(const FILETIME& ft) {
  // 100-nanosecond units since 1601-01-01 UTC.
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kUnixEpochIn100ns) * 100;
}

FileKind KindOf(DWORD attributes, bool follow) {
  if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileKind::kSymlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kOther;
  return FileKind::kRegular;
}

FileStatus FromInfo(const BY_HANDLE_FILE_INFORMATION& info, bool follow) {
  FileStatus out;
  out.kind = KindOf(info.dwFileAttributes, follow);
  out.size =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  out.mtime_ns = MtimeNs(info.ftLastWriteTime);
  return out;
}

bool Missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<std::optional<FileStatus>> StatusOf(const fs::path& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // directories too
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (Missing(err)) return std::optional<FileStatus>();
    return SysError("stat", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return SysError("stat", path, err);
  return std::optional<FileStatus>(FromInfo(info, follow));
}

NativeFile::~NativeFile() {
  if (IsOpen()) ::CloseHandle(H(native_));
}

NativeFile::NativeFile(NativeFile&& other) noexcept
    : native_(std::exchange(other.native_, kNone)), path_(std::move(other.path_)) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::CloseHandle(H(native_));
    native_ = std::exchange(other.native_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error NativeFile::Failure(const char* op) const { return SysError(op, path_, ::GetLastError()); }

Result<NativeFile> NativeFile::Open(const fs::path& path, Mode mode) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::kRead:
      break;
    case Mode::kCreateNew:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_NEW;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Mode::kReplace:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
  }
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  return NativeFile(reinterpret_cast<std::intptr_t>(h), path);
}

Result<std::size_t> NativeFile::Read(void* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(H(native_), buf, want, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return Failure("read");
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> NativeFile::ReadAt(void* buf, std::size_t n, std::int64_t offset) const {
  // A synchronous handle moves its position even on a read at an offset, so
  // the positioned read goes through a handle of its own to the same file
  // (reopened by handle, never by name: it is the file already open).
  HANDLE own = ::ReOpenFile(H(native_), GENERIC_READ, kShareAll, 0);
  if (own == INVALID_HANDLE_VALUE) return Failure("read");
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  const BOOL ok = ::ReadFile(own, buf, want, &got, &at);
  const DWORD err = ::GetLastError();
  ::CloseHandle(own);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return SysError("read", path_, err);
  }
  return static_cast<std::size_t>(got);
}

Error NativeFile::Seek(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(H(native_), to, nullptr, FILE_BEGIN)) return Failure("seek");
  return {};
}

Error NativeFile::Skip(std::int64_t n) {
  LARGE_INTEGER by{};
  by.QuadPart = n;
  if (!::SetFilePointerEx(H(native_), by, nullptr, FILE_CURRENT)) return Failure("seek");
  return {};
}

Error NativeFile::Write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD k = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::WriteFile(H(native_), p, chunk, &k, nullptr)) return Failure("write");
    p += k;
    n -= k;
  }
  return {};
}

Error NativeFile::Truncate(std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(H(native_), FileEndOfFileInfo, &end, sizeof end))
    return Failure("truncate");
  return {};
}

Result<FileStatus> NativeFile::Status() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(H(native_), &info)) return Failure("stat");
  return FromInfo(info, true);
}

Error NativeFile::Sync() {
  if (!::FlushFileBuffers(H(native_))) return Failure("sync");
  return {};
}

void NativeFile::StartSync(std::int64_t, std::int64_t) const { ::FlushFileBuffers(H(native_)); }

void NativeFile::AdviseSequential() const {}

Error NativeFile::Close() {
  HANDLE h = H(std::exchange(native_, kNone));
  if (!::CloseHandle(h)) return SysError("close", path_, ::GetLastError());
  return {};
}

Error RemoveFile(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) return SysError("remove", path, ::GetLastError());
  return {};
}

Error SyncPath(const fs::path& path) {
  auto status = StatusOf(path, true);
  if (!status.ok()) return status.error();
  if (status.value() && status.value()->kind == FileKind::kDirectory) return {};
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, ::GetLastError());
  const BOOL ok = ::FlushFileBuffers(h);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return SysError("sync", path, err);
  return {};
}

Error SyncFileSystem(const fs::path&) { return {}; }

}  // namespace hv::platform
