// Child processes on Windows: CreateProcess with a standard-input pipe and
// one pipe shared by standard output and standard error, read by one thread.
// The process shares the agent's console; it is put in no new process group
// and no job. Identity from OpenProcess, GetProcessTimes and
// QueryFullProcessImageNameW.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/process_util_win.h"
#include "platform/windows/text_win.h"

namespace hv::platform {
namespace {

// The waits on a process handle need SYNCHRONIZE; the times, the exit code and the image name need
// the limited query right.
constexpr DWORD kQueryAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;  // 0x00101000
constexpr DWORD kAttachAccess =
    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;  // 0x00101001

using internal::AppendArg;
using internal::Handle;
using internal::Narrow;
using internal::Widen;
using internal::WinError;

// A slim reader/writer lock used exclusively. (The MinGW toolchains with
// Win32 threads have no std::mutex.)
class Lock {
 public:
  Lock() { ::InitializeSRWLock(&l_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() { ::AcquireSRWLockExclusive(&l_); }
  void unlock() { ::ReleaseSRWLockExclusive(&l_); }

 private:
  SRWLOCK l_;
};

// Holds the lock for one scope, so early returns release it too. The lock is not recursive: a
// thread that takes it twice waits for itself.
class Locked {
 public:
  explicit Locked(Lock& l) : l_(l) { l_.lock(); }
  ~Locked() { l_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Lock& l_;
};

std::chrono::system_clock::time_point FromFiletime(const FILETIME& ft) {
  // 100-nanosecond units since 1 January 1601 UTC.
  constexpr std::uint64_t kUnixEpochIn100ns = 116444736000000000ULL;
  // Example: 116444736010000000 ticks less the epoch leave 10000000, and times 100 that is
  // 1000000000 ns, one second into 1970.
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  std::int64_t since_unix = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpochIn100ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(since_unix * 100)));
}

// The agent's environment with `extra` applied (names compare without
// regard to case, a later entry wins), as a CreateProcess block.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra, bool inherit) {
  struct Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    }
  };
  std::map<std::wstring, std::wstring, Less> vars;
  // The names in the order first seen, which the sorted map loses. An override takes the place of
  // the entry it replaces: with Path=a inherited and PATH=b in extra, PATH=b stands where Path=a
  // stood.
  std::vector<std::wstring> order;
  auto add = [&](std::wstring entry) {
    // Entries such as "=C:=C:\dir" keep their leading "=" in the name.
    std::size_t eq = entry.find(L'=', 1);
    std::wstring name = eq == std::wstring::npos ? entry : entry.substr(0, eq);
    auto it = vars.find(name);
    if (it == vars.end()) order.push_back(name);
    vars[name] = std::move(entry);
  };
  if (wchar_t* env = inherit ? ::GetEnvironmentStringsW() : nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) add(p);
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& e : extra) add(Widen(e));
  std::wstring block;
  for (const auto& name : order) {
    block += vars[name];
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');  // an empty block still ends in two NULs
  block.push_back(L'\0');
  return block;
}

// A started child and the thread that reads its output. The reader works on this object's members
// and sets reader_done_ when it finishes, which Wait looks for; the destructor must see the thread
// end before the members go. Destruction does not terminate the process, it only closes the
// handles.
class WinChild final : public Child {
 public:
  WinChild(Handle process, DWORD pid, Handle stdin_write, Handle out_read, OutputSink sink,
           std::chrono::milliseconds grace)
      : process_(std::move(process)),
        pid_(pid),
        stdin_(std::move(stdin_write)),
        out_(std::move(out_read)),
        sink_(std::move(sink)),
        grace_(grace) {
    // Both events are manual-reset: reader_done_ stays set once the reader is through, so a
    // repeated Wait finds it too.
    wake_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    reader_done_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (out_) {
      reader_ = Handle(::CreateThread(nullptr, 0, &WinChild::ReaderMain, this, 0, nullptr));
    }
    // With no reader nobody else would set this event, and Wait would sit out the whole grace.
    if (!reader_) ::SetEvent(reader_done_.get());
  }

  ~WinChild() override {
    if (reader_) {
      // Set before the first cancel, so that a reader woken from ReadFile leaves its loop. The
      // cancel is repeated every 10 ms because one that falls between the reader's check and its
      // next ReadFile finds nothing to cancel.
      stopping_ = true;
      // Ends a ReadFile that is waiting for output.
      while (::WaitForSingleObject(reader_.get(), 10) == WAIT_TIMEOUT) ::CancelSynchronousIo(reader_.get());
    }
  }

  std::int64_t Pid() const override { return pid_; }

  bool Wait(std::stop_token stop, Error* end_error) override {
    ::ResetEvent(wake_.get());
    {
      // If the stop was requested earlier, the callback runs right here in the constructor; the
      // reset therefore has to come before it.
      std::stop_callback wake(stop, [this] { ::SetEvent(wake_.get()); });
      HANDLE hs[2] = {process_.get(), wake_.get()};
      // When both are signalled the lower index is reported, so a finished process wins over a
      // stop request.
      DWORD rc = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
      // Stopped, or the wait failed: *end_error is left untouched.
      if (rc != WAIT_OBJECT_0) return false;
    }
    DWORD code = 0;
    *end_error = Error();
    // The code is unsigned: 0xC0000005 reads "exit status 3221225477".
    if (::GetExitCodeProcess(process_.get(), &code) && code != 0) {
      *end_error = Error("exit status " + std::to_string(code));
    }
    // The output pipe normally closes with the process; a child it left
    // behind may keep it open, so the end is not held up beyond the grace.
    std::stop_callback wake(stop, [this] { ::SetEvent(wake_.get()); });
    // The result is not looked at: the process has ended either way, and a stop now only shortens
    // the wait for the last output.
    HANDLE hs[2] = {reader_done_.get(), wake_.get()};
    ::WaitForMultipleObjects(2, hs, FALSE, static_cast<DWORD>(grace_.count()));
    return true;
  }

  Error Kill() override {
    // A finished process is an error here, whereas WinAttached::Kill reports success once its Wait
    // has seen the end. The exit code 1 given below makes Wait report "exit status 1".
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return Error("process already finished");
    if (!::TerminateProcess(process_.get(), 1)) return Wrap(WinError(::GetLastError()), "TerminateProcess: ");
    return Error();
  }

  Error WriteStdin(const Context& ctx, std::string_view data) override {
    // One writer at a time, so the pieces of two calls cannot mix in the pipe.
    Locked lock(stdin_mu_);
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The callback may
    // run on another thread, so it needs a real handle to this one.
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
      return Wrap(WinError(::GetLastError()), "write stdin: ");
    }
    // Declared outside the block, whose end destroys the callback. That waits for a callback still
    // running on another thread, so self is closed only after its last use.
    Error result;
    {
      // A write the pipe cannot take blocks; the context's end cancels it.
      std::stop_callback cancel(ctx.StopToken(), [self] { ::CancelSynchronousIo(self); });
      while (!data.empty()) {
        if (Error ended = ctx.err()) {
          result = Wrap(ended, "write stdin: ");
          break;
        }
        DWORD n = 0;
        if (!::WriteFile(stdin_.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
          // Taken before ctx.err() is called, as later calls may change the thread's last error.
          const DWORD err = ::GetLastError();
          Error ended = ctx.err();
          result = Wrap(err == ERROR_OPERATION_ABORTED && ended ? ended : WinError(err), "write stdin: ");
          break;
        }
        // WriteFile may report fewer bytes than asked for; the loop goes on with the rest.
        data.remove_prefix(n);
      }
    }
    ::CloseHandle(self);
    return result;
  }

 private:
  static DWORD WINAPI ReaderMain(LPVOID self) {
    static_cast<WinChild*>(self)->ReadOutput();
    return 0;
  }

  // Runs on the reader thread, and so does sink_, which must cope with being called from there.
  void ReadOutput() {
    constexpr DWORD kChunk = 64 * 1024;
    std::vector<char> buf(kChunk);
    LineCutter cutter;
    bool eof = false;
    while (!stopping_) {
      DWORD n = 0;
      if (!::ReadFile(out_.get(), buf.data(), kChunk, &n, nullptr)) {
        // A broken pipe is the end of the output; a cancelled read is our own
        // shutdown.
        eof = ::GetLastError() != ERROR_OPERATION_ABORTED;
        break;
      }
      // A write of zero bytes at the other end completes the read with nothing; it is not the end
      // of the output.
      if (n == 0) continue;
      // An exception that left the thread function would end the agent. One from the sink is
      // dropped and reading goes on, since a child whose output nobody reads blocks once the pipe
      // is full.
      try {
        cutter.Feed(std::string_view(buf.data(), n), sink_);
      } catch (...) {
      }
      // A short read has emptied the pipe, so the pause lets small writes gather for one larger
      // read. A full 65536 bytes suggests more is waiting, and the next read follows at once.
      if (n < kChunk && !stopping_) ::Sleep(static_cast<DWORD>(kGatherOutput.count()));
    }
    // Skipped when the destructor is ending the thread, so Finish runs only after the output
    // itself has ended.
    if (eof && !stopping_) {
      try {
        cutter.Finish(sink_);
      } catch (...) {
      }
    }
    ::SetEvent(reader_done_.get());
  }

  Handle process_;
  DWORD pid_;
  // Stays open until this object is destroyed; no method closes it earlier to signal the end of
  // input.
  Handle stdin_;
  Handle out_;
  OutputSink sink_;
  std::chrono::milliseconds grace_;
  Handle wake_;
  Handle reader_done_;
  Lock stdin_mu_;
  // Atomic because the destroying thread writes it while the reader reads it.
  std::atomic<bool> stopping_{false};
  Handle reader_;
};

// A process known by its pid alone, without pipes. The handle is closed by a completed Wait or by
// the destructor, whichever comes first. closed_, guarded by mu_, keeps that to one close and
// keeps Kill off a closed handle, whose value Windows may have given to another object.
class WinAttached final : public AttachedProcess {
 public:
  explicit WinAttached(HANDLE process) : process_(process) {
    wake_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  ~WinAttached() override {
    Locked lock(mu_);
    if (!closed_ && process_ != nullptr) ::CloseHandle(process_);
    closed_ = true;
  }

  bool Wait(std::stop_token stop, Error* end_error) override {
    ::ResetEvent(wake_.get());
    {
      std::stop_callback wake(stop, [this] { ::SetEvent(wake_.get()); });
      // The wait does not hold mu_, so that Kill can get in while it lasts.
      HANDLE hs[2] = {process_, wake_.get()};
      if (::WaitForMultipleObjects(2, hs, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
    }
    DWORD code = 0;
    *end_error = Error();
    if (::GetExitCodeProcess(process_, &code) && code != 0) {
      *end_error = Error("exit status " + std::to_string(code));
    }
    Locked lock(mu_);
    if (!closed_) ::CloseHandle(process_);
    closed_ = true;
    return true;
  }

  Error Kill() override {
    Locked lock(mu_);
    // Wait has already seen the process end, so there is nothing left to kill and that counts as
    // success.
    if (closed_) return Error();
    if (!::TerminateProcess(process_, 1)) return Wrap(WinError(::GetLastError()), "TerminateProcess: ");
    return Error();
  }

 private:
  HANDLE process_;
  Handle wake_;
  Lock mu_;
  bool closed_ = false;
};

// Finds a bare program name on PATH (with the usual extensions).
bool search_path(const std::string& name, std::wstring* found) {
  std::wstring wname = Widen(name);
  // Each extension is tried along the whole search path before the next, so tool.exe in a late
  // directory beats tool.cmd in an early one. SearchPathW adds it only to a name that has none;
  // the final null tries the name as it stands.
  for (const wchar_t* ext : {L".exe", L".com", L".bat", L".cmd", static_cast<const wchar_t*>(nullptr)}) {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = ::SearchPathW(nullptr, wname.c_str(), ext, static_cast<DWORD>(std::size(buf)), buf, nullptr);
    // On success n is the length without the NUL; if the buffer is too small, it is the size
    // needed. A path that does not fit into the 1040 characters thus counts as not found.
    if (n != 0 && n < std::size(buf)) {
      *found = std::wstring(buf, n);
      return true;
    }
  }
  return false;
}

}  // namespace

// Windows creation times are absolute: nothing to keep.
void KeepBootTimeIn(const std::filesystem::path&) {}

Result<ProcessIdentity> QueryProcessIdentity(std::int64_t pid) {
  // Keeps the cast below exact: 4294967300 would otherwise turn into pid 4, a different process.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return kErrProcessNotFound;
  // Opening proves little by itself: a process object outlives its process while somebody holds a
  // handle to it, hence the wait below.
  Handle h(::OpenProcess(kQueryAccess, FALSE, static_cast<DWORD>(pid)));
  if (!h) {
    DWORD err = ::GetLastError();
    // What OpenProcess reports for a pid that does not exist. Other codes, such as denied access,
    // do not show the process to be gone and stay errors.
    if (err == ERROR_INVALID_PARAMETER) return kErrProcessNotFound;
    return Wrap(WinError(err), "open process " + std::to_string(pid) + ": ");
  }
  // A timeout or a failure of this wait both count as "still running".
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return kErrProcessNotFound;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
    return Wrap(WinError(::GetLastError()), "process times " + std::to_string(pid) + ": ");
  }
  ProcessIdentity id;
  id.pid = pid;
  id.created_at = FromFiletime(created);
  wchar_t image[1024];
  DWORD size = static_cast<DWORD>(std::size(image));
  // size goes in as the capacity and comes back as the length without the NUL. A failure leaves
  // exe unset and is not an error, as pid and creation time are already known.
  if (::QueryFullProcessImageNameW(h.get(), 0, image, &size)) id.exe = Narrow(image, size);
  return id;
}

Result<std::unique_ptr<Child>> Child::Start(const LaunchOptions& o) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

  Handle in_read, in_write;
  if (!::CreatePipe(in_read.Out(), in_write.Out(), &inherit, 0)) {
    return Wrap(WinError(::GetLastError()), "stdin pipe: ");
  }
  ::SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);

  Handle out_read, out_write;
  if (o.output) {
    if (!::CreatePipe(out_read.Out(), out_write.Out(), &inherit, 0)) {
      return Wrap(WinError(::GetLastError()), "output pipe: ");
    }
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    out_write = Handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr));
    if (!out_write) return Wrap(WinError(::GetLastError()), "open NUL: ");
  }

  std::wstring app;
  bool bare = o.exe.find_first_of("/\\:") == std::string::npos;
  if (bare) {
    if (!search_path(o.exe, &app)) {
      std::string q = "\"" + o.exe + "\"";
      return Error("exec: " + q + ": executable file not found in %PATH%");
    }
  } else {
    app = Widen(o.exe);
    // CreateProcess looks for a relative program in the agent's current
    // directory; it names one in the child's, as on POSIX.
    const std::filesystem::path given(app);
    if (!o.dir.empty() && !given.has_root_name() && !given.has_root_directory()) {
      app = (std::filesystem::path(Widen(o.dir)) / given).lexically_normal().wstring();
    }
  }

  std::string cmdline;
  AppendArg(cmdline, o.exe);
  for (const auto& a : o.args) {
    cmdline.push_back(' ');
    AppendArg(cmdline, a);
  }
  std::wstring wcmd = Widen(cmdline);
  std::wstring wdir = Widen(o.dir);
  std::wstring env;
  if (!o.env.empty() || o.clear_env) env = EnvironmentBlock(o.env, !o.clear_env);

  // Only the three standard handles are inherited, so a process started at
  // the same time on another thread cannot take our pipe ends along.
  HANDLE inherited[2] = {in_read.get(), out_write.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Wrap(WinError(::GetLastError()), "fork/exec " + o.exe + ": ");
  }
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                              nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = out_write.get();
  si.lpAttributeList = attrs;

  // CREATE_UNICODE_ENVIRONMENT and EXTENDED_STARTUPINFO_PRESENT only describe
  // the arguments; the process shares the agent's console and is put in no
  // new process group and no job. An agent without a console (the desktop
  // mode) starts it without one: Windows would open a window for it.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (::GetConsoleWindow() == nullptr) flags |= DETACHED_PROCESS;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(app.c_str(), wcmd.data(), nullptr, nullptr, TRUE, flags,
                             env.empty() ? nullptr : env.data(), wdir.empty() ? nullptr : wdir.c_str(),
                             &si.StartupInfo, &pi);
  DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return Wrap(WinError(err), "fork/exec " + o.exe + ": ");
  ::CloseHandle(pi.hThread);
  in_read.reset();
  out_write.reset();
  return std::unique_ptr<Child>(new WinChild(Handle(pi.hProcess), pi.dwProcessId, std::move(in_write),
                                             std::move(out_read), o.output, o.output_grace));
}

Result<std::unique_ptr<AttachedProcess>> AttachedProcess::Attach(std::int64_t pid) {
  std::string prefix = "reattach process " + std::to_string(pid) + ": ";
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return Wrap(WinError(ERROR_INVALID_PARAMETER), prefix);
  HANDLE h = ::OpenProcess(kAttachAccess, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return Wrap(WinError(::GetLastError()), prefix);
  return std::unique_ptr<AttachedProcess>(new WinAttached(h));
}

}  // namespace hv::platform
