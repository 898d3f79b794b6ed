// Self-update on Windows: the MSI package waits in the temporary directory
// and is handed to msiexec, detached from the agent's console and process
// group so that it outlives the agent.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/file.h"
#include "platform/installer.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kDetachedFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;  // 0x208

using internal::WinError;

// One command-line argument quoted the way CommandLineToArgvW reads it back.
std::wstring QuoteArg(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back until the next character is known, because they are special only
  // before a quote. Before a quote in the argument, n of them become 2n + 1; before the closing
  // quote they become 2n, so a path ending in one backslash ends in two and the closing quote
  // still counts. Elsewhere they are copied as they are.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

fs::path DefaultUpdateDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Falls back to the current directory when the system reports no usable temporary directory.
  return ec ? fs::path(".") : tmp;
}

Error MakeUpdateDir(const fs::path& dir) { return MakeDirs(dir); }

// Returns the digest as hex text, reading the file in blocks so that a large package never sits in
// memory whole. Sharing is limited to reading, so nobody can open the file for writing or deletion
// while the handle is open.
Result<std::string> PackageSha256(const fs::path& package) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the name is opened
  // itself, and refused below, instead of the file it points to.
  HANDLE h = ::CreateFileW(package.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return Wrap(WinError(::GetLastError()), "open " + package.string() + ": ");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    // The error is saved before CloseHandle, which could replace the thread's last error.
    Error e = WinError(::GetLastError());
    ::CloseHandle(h);
    return Wrap(e, "stat " + package.string() + ": ");
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return Error("open " + package.string() + ": not a regular file");
  }
  Hasher hasher(DigestAlgo::kSha256);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      Error e = WinError(::GetLastError());
      ::CloseHandle(h);
      return Wrap(e, "read " + package.string() + ": ");
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    hasher.Update(buf.data(), n);
  }
  ::CloseHandle(h);
  return hasher.Hex();
}

Error CheckInstallerHandOff() { return {}; }

std::string ManualInstallCommand(const fs::path& package) {
  return "msiexec /i \"" + package.string() + "\"";
}

// Starts msiexec and returns without waiting, so success means only that the process was created,
// not that the package was installed.
Error LaunchInstaller(const fs::path& package) {
  const wchar_t* root = _wgetenv(L"SystemRoot");
  fs::path msiexec = fs::path(root != nullptr ? root : L"") / L"System32" / L"msiexec.exe";
  if (::GetFileAttributesW(msiexec.wstring().c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Wrap(WinError(::GetLastError()), "msiexec not found at " + msiexec.string() + ": ");
  }
  // The string stays non-const because CreateProcessW may modify its command line in place. The
  // program path is repeated as the first argument by convention, and /passive shows progress
  // without asking questions.
  std::wstring command_line =
      QuoteArg(msiexec.wstring()) + L" /i " + QuoteArg(package.wstring()) + L" /passive";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(msiexec.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        kDetachedFlags, nullptr, nullptr, &si, &pi)) {
    return WinError(::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace hv::platform
