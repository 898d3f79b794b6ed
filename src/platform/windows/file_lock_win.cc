// Windows: the lock is the file itself, opened without sharing. While one
// holder has it open, every other CreateFile of it fails with a sharing
// violation, which is the "held by another" case.
#include <windows.h>

#include <chrono>

#include "platform/file_lock.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace fs = std::filesystem;

Result<FileLock> FileLock::Acquire(const Context& ctx, const fs::path& path) {
  for (;;) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return FileLock(reinterpret_cast<std::intptr_t>(h));
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) {
      return Wrap(internal::WinError(err), "open " + path.string() + ": ");
    }
    if (Error e = ctx.SleepFor(std::chrono::milliseconds(200))) {
      return Error::WithCause("wait for lock " + path.string() + ": " + e.message(), e);
    }
  }
}

FileLock::~FileLock() {
  if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

}  // namespace hv::platform
