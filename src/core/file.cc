#include "core/file.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hv {

namespace fs = std::filesystem;

namespace {

Error OsError(std::string_view op, const fs::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempRandomDigits = 12;

bool IsTempSiblingName(std::string_view name) {
  const size_t at = name.rfind(kTempMark);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = name.substr(at + kTempMark.size());
  return digits.size() == kTempRandomDigits &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void RemoveStaleTempSiblings(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (IsTempSiblingName(it->path().filename().string()) && it->is_regular_file(ec))
      stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove(p, ec);
}

fs::path TempSibling(const fs::path& path) {
  unsigned char rnd[6];
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    for (auto& b : rnd) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string suffix = ".tmp-";
  // High half first: the byte 0x3f adds "3f", so six bytes give twelve digits.
  for (unsigned char b : rnd) {
    suffix += kHexDigits[b >> 4];
    suffix += kHexDigits[b & 0xF];
  }
  fs::path out = path;
  out += suffix;
  return out;
}

namespace {

Error WriteFailure(const fs::path& tmp, const Error& e) {
  return Error::Make<AtomicWriteFailure>(e.message(), tmp, false);
}

Error CommitFailure(const fs::path& tmp, std::string message) {
  return Error::Make<AtomicWriteFailure>(std::move(message), tmp, true);
}

#if !defined(_WIN32)
// Makes a rename inside `dir` durable. File systems that cannot sync a
// directory answer EINVAL; there is nothing more to do on those.
Error SyncDir(const fs::path& dir) {
  // A bare file name has an empty parent path, which open() would reject; it means the current
  // directory.
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", d, errno);
  int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return OsError("sync", d, err);
  return {};
}
#endif

Error WriteTemp(const fs::path& tmp, std::string_view data, fs::perms mode) {
#if defined(_WIN32)
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return Error("create " + tmp.string() + ": cannot open");
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.flush();
    if (!f) {
      f.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      return Error("write " + tmp.string() + ": failed");
    }
  }
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return OsError("create", tmp, errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return OsError(op, tmp, err);
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The mode passed to open() is narrowed by the umask; set it exactly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OsError("close", tmp, err);
  }
#endif
#if defined(_WIN32)
  std::error_code ec;
  fs::permissions(tmp, mode, ec);
#endif
  return {};
}

#if defined(_WIN32)
// Windows refuses to replace a file while another rename onto the same name
// is under way, or while a reader holds it without FILE_SHARE_DELETE (other
// programs, or the C runtime's own streams): such a refusal is waited out
// for a moment, as it passes once the other side is done.
void Rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    fs::rename(from, to, ec);
    if (ec != std::errc::permission_denied || std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#else
void Rename(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }
#endif

}  // namespace

Error AtomicWrite(const fs::path& path, std::string_view data, fs::perms mode) {
  const fs::path tmp = TempSibling(path);
  if (Error e = WriteTemp(tmp, data, mode)) return WriteFailure(tmp, e);
  std::error_code ec;
  Rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return CommitFailure(tmp, "rename " + tmp.string() + " " + path.string() + ": " + ec.message());
  }
#if !defined(_WIN32)
  if (Error e = SyncDir(path.parent_path())) return CommitFailure(tmp, e.message());
#endif
  return {};
}

Error MakeDirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Create parent by parent so that each new directory gets `mode`, from
  // the root ("/", or a drive's "C:\", which is no directory to make).
  fs::path cur = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (!fs::create_directory(cur, ec) && ec) {
      return Error("mkdir " + cur.string() + ": " + ec.message());
    }
    fs::permissions(cur, mode, fs::perm_options::replace, ec);
    if (ec) return Error("chmod " + cur.string() + ": " + ec.message());
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
#if defined(_WIN32)
  // Shared for deletion too, so that a writer may replace the file (an
  // atomic write's rename) while it is read.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return OsError("open", path, missing ? ENOENT : code == ERROR_ACCESS_DENIED ? EACCES : EIO);
  }
  std::string data;
  char buf[64 * 1024];
  DWORD got = 0;
  BOOL ok = TRUE;
  while ((ok = ::ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) data.append(buf, got);
  ::CloseHandle(h);
  if (!ok) return Error("read " + path.string() + ": I/O error");
  return data;
#else
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int err = errno;
    return OsError("open", path, err ? err : ENOENT);
  }
  std::string data;
  char buf[64 * 1024];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) data.append(buf, static_cast<size_t>(f.gcount()));
  if (f.bad()) return Error("read " + path.string() + ": I/O error");
  return data;
#endif
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

}  // namespace hv
