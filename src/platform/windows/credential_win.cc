#include <windows.h>
// windows.h first: the DPAPI headers build on its types.
#include <dpapi.h>

#include <cstring>

#include "platform/credential.h"
#include "platform/paths.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace {

using internal::LastError;

// Borrows the bytes of `s`, which must outlive the blob. The cast only satisfies the non-const
// field, as DPAPI reads its input blobs without changing them.
DATA_BLOB Blob(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

// Copies the output of a DPAPI call and releases it with LocalFree.
std::string TakeOutput(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // SecureZeroMemory is used because the compiler may drop an ordinary memset on memory that is
  // about to be freed.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return s;
}

}  // namespace

Result<std::string> ProtectForMachine(std::string_view plaintext, std::string_view entropy) {
  DATA_BLOB in = Blob(plaintext);
  DATA_BLOB ent = Blob(entropy);
  DATA_BLOB out{};
  // The machine flag ties the key to this computer instead of the user, so another account here
  // can decrypt the blob, given the same entropy. With UI forbidden, a call that would need a
  // prompt fails instead.
  if (!CryptProtectData(&in, nullptr, &ent, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out)) {
    return LastError();
  }
  return TakeOutput(out);
}

Result<std::string> UnprotectForMachine(std::string_view blob, std::string_view entropy) {
  DATA_BLOB in = Blob(blob);
  DATA_BLOB ent = Blob(entropy);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return LastError();
  }
  return TakeOutput(out);
}

void Cleanse(std::string& s) {
  // Only the contents are zeroed; the string keeps its length.
  if (!s.empty()) SecureZeroMemory(s.data(), s.size());
}

std::filesystem::path CredentialRoot() {
  auto root = DataRoot();
  return (root ? *root : std::filesystem::path("C:\\ProgramData")) / "Halvorn";
}

}  // namespace hv::platform

namespace hv::platform {

std::string_view ProtectWord() { return "DPAPI protect"; }
std::string_view UnprotectWord() { return "DPAPI unprotect"; }

Error MakePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

Error WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // The result is ignored because the file is often absent. If an old one could not be removed,
  // CREATE_NEW below fails rather than writing into it.
  DeleteFileW(path.c_str());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  DWORD written = 0;
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  if (!ok || written != data.size()) {
    // The error is taken before CloseHandle and DeleteFileW, which may overwrite it. The
    // incomplete file is then removed.
    Error e = LastError();
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return e;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
  return {};
}

}  // namespace hv::platform
