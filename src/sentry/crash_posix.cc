// Fatal signals. The handler may run with the heap or any lock in an
// inconsistent state, so it touches only what was prepared beforehand
// (static buffers with the file paths and the header) and calls only
// async-signal-safe functions: open, write, close, rename, clock_gettime,
// sigaction, raise.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sentry/crash.h"

namespace hv::sentry {

namespace {

struct SignalInfo {
  int number;
  const char* name;
  const char* description;
};

constexpr SignalInfo kSignals[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGILL, "SIGILL", "Illegal instruction"},
};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Prepared by InstallCrashHandlers, read by the handler.
char g_path[4096];
char g_tmp_path[4096 + 8];
char g_header[2048];
size_t g_header_len = 0;
std::atomic<bool> g_crashing{false};

// An alternate stack, so that a stack overflow can still be recorded.
alignas(16) char g_alt_stack[64 * 1024];

std::mutex g_mu;  // install and remove (never taken by the handler)
bool g_installed = false;
struct sigaction g_previous[kSignalCount];

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteStr(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

// Decimal of a non-negative number, without allocating.
void WriteDec(int fd, uint64_t v) {
  char buf[24];
  size_t i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  WriteAll(fd, buf + i, sizeof buf - i);
}

void WriteHex(int fd, uintptr_t v) {
  char buf[2 + 2 * sizeof v];
  size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  buf[--i] = 'x';
  buf[--i] = '0';
  WriteAll(fd, buf + i, sizeof buf - i);
}

void Record(int sig, const siginfo_t* info) {
  const SignalInfo* si = nullptr;
  for (const auto& s : kSignals) {
    if (s.number == sig) si = &s;
  }
  if (si == nullptr || g_path[0] == '\0') return;
  int fd = ::open(g_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, g_header, g_header_len);
  WriteStr(fd, "mechanism=signalhandler\ntype=");
  WriteStr(fd, si->name);
  WriteStr(fd, "\nvalue=");
  WriteStr(fd, si->description);
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0) {
    WriteStr(fd, " at ");
    WriteHex(fd, reinterpret_cast<uintptr_t>(info->si_addr));
  }
  struct timespec now = {};
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec > 0) {
    WriteStr(fd, "\ntime=");
    WriteDec(fd, static_cast<uint64_t>(now.tv_sec));
  }
  WriteStr(fd, "\n");
  ::close(fd);
  ::rename(g_tmp_path, g_path);
}

extern "C" void OnFatalSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  // Only the first crashing thread writes; others go straight on to die.
  if (!g_crashing.exchange(true)) Record(sig, info);
  errno = saved;
  // The handler was reset on entry (SA_RESETHAND): the signal now takes its
  // default action, so the process ends as it would have without us.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

bool CopyTo(char* dst, size_t cap, std::string_view src) {
  if (src.size() + 1 > cap || src.find('\0') != std::string_view::npos) return false;
  std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
  return true;
}

}  // namespace

bool InstallCrashHandlers(const std::filesystem::path& pending_file, std::string_view header) {
  std::lock_guard lock(g_mu);
  const std::string path = pending_file.string();
  if (path.size() + 1 > sizeof g_path || header.size() > sizeof g_header) return false;
  // Prepare the buffers before any handler can read them.
  if (!CopyTo(g_path, sizeof g_path, path) || !CopyTo(g_tmp_path, sizeof g_tmp_path, path + ".tmp")) {
    g_path[0] = '\0';
    return false;
  }
  std::memcpy(g_header, header.data(), header.size());
  g_header_len = header.size();
  g_crashing.store(false);

  // The alternate stack belongs to the calling thread (the main thread at
  // start-up); keep one that is already set up.
  stack_t current = {};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss = {};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&ss, nullptr);
  }

  if (g_installed) return true;
  struct sigaction sa = {};
  sa.sa_sigaction = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i].number, &sa, &g_previous[i]);
  g_installed = true;
  return true;
}

void RemoveCrashHandlers() {
  std::lock_guard lock(g_mu);
  if (!g_installed) return;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i].number, &g_previous[i], nullptr);
  g_installed = false;
}

}  // namespace hv::sentry
