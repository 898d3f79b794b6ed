// Unhandled structured exceptions (access violations, stack overflows, ...).
// The filter may run on an exhausted stack with the heap in any state, so it
// only formats into stack buffers and uses CreateFileW, WriteFile,
// CloseHandle and MoveFileExW on paths prepared at installation.
#include <windows.h>

#include <cstring>

#include "sentry/crash.h"

namespace hv::sentry {

namespace {

struct CodeInfo {
  DWORD code;
  const char* name;
};

// Codes recorded under their own name. Record calls others plain "EXCEPTION", and the hex code in
// the value still tells them apart.
constexpr CodeInfo kCodes[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
};

// Holds at most 1039 characters and the terminator (MAX_PATH is 260). The temporary path has 8
// characters more, enough for ".tmp", so checking the length of the main path covers both.
wchar_t g_path[MAX_PATH * 4];
wchar_t g_tmp_path[MAX_PATH * 4 + 8];
char g_header[2048];
DWORD g_header_len = 0;
// Becomes 1 with the first exception that reaches the filter, so that later ones do not write to
// the same temporary file.
volatile LONG g_crashing = 0;

// Guards install and remove (never taken by the filter). An SRW lock rather
// than std::mutex, which not every MinGW thread model provides.
SRWLOCK g_lock = SRWLOCK_INIT;
// Holds the lock for one scope. Copying is deleted because a copy would release the lock a second
// time.
struct Locked {
  Locked() { AcquireSRWLockExclusive(&g_lock); }
  ~Locked() { ReleaseSRWLockExclusive(&g_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};
bool g_installed = false;
// The filter that was replaced at installation, or null: called after recording and put back on
// removal.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;

// Goes on after a partial write. It stops on an error and also when nothing was written, which
// would otherwise loop for ever.
void WriteAll(HANDLE h, const char* p, DWORD n) {
  while (n > 0) {
    DWORD written = 0;
    if (!WriteFile(h, p, n, &written, nullptr) || written == 0) return;
    p += written;
    n -= written;
  }
}

void WriteStr(HANDLE h, const char* s) { WriteAll(h, s, static_cast<DWORD>(std::strlen(s))); }

// Digits come out last first, so the buffer fills from its end: 120 stores '0', '2', '1' and
// writes the last three bytes. A 64-bit value needs at most 20 of the 24, and the do loop makes
// zero print as "0".
void WriteDec(HANDLE h, unsigned long long v) {
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  WriteAll(h, buf + i, static_cast<DWORD>(sizeof buf - i));
}

// Pads with zeros up to min_digits: 5 with a minimum of 8 gives 0x00000005. The buffer has room
// for 16 digits, so min_digits must not be larger.
void WriteHex(HANDLE h, unsigned long long v, int min_digits) {
  char buf[2 + 16];
  int i = sizeof buf;
  int digits = 0;
  do {
    buf[--i] = "0123456789ABCDEF"[v & 0xf];
    v >>= 4;
    ++digits;
  } while (v != 0 || digits < min_digits);
  buf[--i] = 'x';
  buf[--i] = '0';
  WriteAll(h, buf + i, static_cast<DWORD>(sizeof buf - i));
}

void Record(const EXCEPTION_POINTERS* info) {
  if (g_path[0] == L'\0' || info == nullptr || info->ExceptionRecord == nullptr) return;
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  const char* name = "EXCEPTION";
  for (const auto& c : kCodes) {
    if (c.code == code) name = c.name;
  }
  HANDLE h =
      CreateFileW(g_tmp_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  WriteAll(h, g_header, g_header_len);
  WriteStr(h, "mechanism=UnhandledExceptionFilter\ntype=");
  WriteStr(h, name);
  // This line is left open so that an address can still be appended; the next write begins with
  // the line feed.
  WriteStr(h, "\nvalue=Unhandled exception ");
  WriteHex(h, code, 8);
  // For an access violation the second parameter is the address that was accessed.
  if (code == EXCEPTION_ACCESS_VIOLATION && info->ExceptionRecord->NumberParameters >= 2) {
    WriteStr(h, " at ");
    WriteHex(h, static_cast<unsigned long long>(info->ExceptionRecord->ExceptionInformation[1]), 1);
  }
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100 ns intervals since 1601 to seconds since 1970.
  constexpr unsigned long long kEpochDelta = 116444736000000000ULL;
  // Keeps the unsigned subtraction from wrapping; with a clock before 1970 the time line is left
  // out.
  if (t.QuadPart > kEpochDelta) {
    WriteStr(h, "\ntime=");
    WriteDec(h, (t.QuadPart - kEpochDelta) / 10000000ULL);
  }
  WriteStr(h, "\n");
  // The file was opened without sharing, so the handle must be closed before the file can be moved
  // into place.
  CloseHandle(h);
  MoveFileExW(g_tmp_path, g_path, MOVEFILE_REPLACE_EXISTING);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  if (InterlockedExchange(&g_crashing, 1) == 0) Record(info);
  if (g_previous != nullptr) return g_previous(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool InstallCrashHandlers(const std::filesystem::path& pending_file, std::string_view header) {
  Locked lock;
  const std::wstring path = pending_file.wstring();
  const size_t cap = sizeof g_path / sizeof g_path[0];
  if (path.size() + 1 > cap || header.size() > sizeof g_header) return false;
  std::memcpy(g_path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  const std::wstring tmp = path + L".tmp";
  std::memcpy(g_tmp_path, tmp.c_str(), (tmp.size() + 1) * sizeof(wchar_t));
  std::memcpy(g_header, header.data(), header.size());
  g_header_len = static_cast<DWORD>(header.size());
  InterlockedExchange(&g_crashing, 0);
  // Registering twice would return this very filter as the previous one, and OnUnhandledException
  // would then call itself without end.
  if (!g_installed) {
    g_previous = SetUnhandledExceptionFilter(OnUnhandledException);
    g_installed = true;
  }
  return true;
}

void RemoveCrashHandlers() {
  Locked lock;
  if (!g_installed) return;
  // A null previous filter restores the system's default handling.
  SetUnhandledExceptionFilter(g_previous);
  g_previous = nullptr;
  g_installed = false;
}

}  // namespace hv::sentry
