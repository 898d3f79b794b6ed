// Windows: the program is created suspended, placed in a job object of its
// own and only then let run, so that every process it starts belongs to the
// job too. A cancel, and the program's own end, terminate the job; its
// handle is kill-on-close, so an agent that dies takes the tree along. One
// thread reads the output pipe (anonymous pipes have no overlapped reads).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "core/result.h"
#include "platform/process_tree.h"
#include "platform/windows/process_util_win.h"
#include "platform/windows/text_win.h"

namespace hv::platform {

namespace fs = std::filesystem;

namespace {

using internal::AppendArg;
using internal::Handle;
using internal::Widen;
using internal::WinError;

Error Failed(const std::string& what) { return Wrap(WinError(::GetLastError()), what + ": "); }

// A job whose processes all end when its last handle closes.
Result<Handle> CreateTreeJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return Failed("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Failed("SetInformationJobObject");
  }
  return job;
}

// Creates the program suspended, with `in` and `out` as its standard
// handles (the only ones it inherits).
Result<PROCESS_INFORMATION> CreateSuspended(const fs::path& exe, const std::vector<std::string>& args,
                                            HANDLE in, HANDLE out) {
  std::string cmdline;
  AppendArg(cmdline, exe.string());
  for (const std::string& a : args) {
    cmdline.push_back(' ');
    AppendArg(cmdline, a);
  }
  std::wstring wcmd = Widen(cmdline);
  const std::wstring dir = exe.parent_path().wstring();

  HANDLE inherited[2] = {in, out};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return Failed("start " + exe.string());
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const BOOL ok =
      ::CreateProcessW(exe.c_str(), wcmd.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       dir.c_str(), &si.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return Wrap(WinError(err), "start " + exe.string() + ": ");
  return pi;
}

void ReadAll(HANDLE pipe, const std::function<void(std::string_view)>& output) {
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // A broken pipe is the end: every process that held the write end is gone.
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr)) return;
    if (n > 0 && output) output(std::string_view(buf, n));
  }
}

}  // namespace

TreeOutcome RunProcessTree(const Context& ctx, const fs::path& program, const std::vector<std::string>& args,
                           const std::function<void(std::string_view)>& output) {
  if (ctx.done()) return {-1, ctx.err()};
  // The program's own directory is the working directory: a relative
  // program path would then name the wrong file.
  std::error_code ec;
  const fs::path exe = fs::absolute(program, ec);
  if (ec) return {-1, Error("start " + program.string() + ": " + ec.message())};

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write;
  if (!::CreatePipe(out_read.Out(), out_write.Out(), &inherit, 0)) return {-1, Failed("output pipe")};
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          0, nullptr));
  if (!in) return {-1, Failed("open NUL")};
  auto job = CreateTreeJob();
  if (!job.ok()) return {-1, job.error()};

  auto created = CreateSuspended(exe, args, in.get(), out_write.get());
  if (!created.ok()) return {-1, created.error()};
  Handle process(created.value().hProcess);
  Handle thread(created.value().hThread);
  if (!::AssignProcessToJobObject(job.value().get(), process.get())) {
    Error e = Failed("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), 1);
    return {-1, e};
  }
  ::ResumeThread(thread.get());
  in.reset();
  out_write.reset();

  std::jthread reader([&out_read, &output] { ReadAll(out_read.get(), output); });
  Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  bool canceled = false;
  Error wait_error;
  {
    std::stop_callback on_cancel(ctx.StopToken(), [&wake] { ::SetEvent(wake.get()); });
    HANDLE hs[2] = {process.get(), wake.get()};
    const DWORD rc = ::WaitForMultipleObjects(wake ? 2 : 1, hs, FALSE, INFINITE);
    if (rc == WAIT_OBJECT_0 + 1) {
      canceled = true;
    } else if (rc != WAIT_OBJECT_0) {
      wait_error = Failed("wait");
    }
  }
  // A cancel ends the program; its end ends whatever it left behind, so that
  // nothing keeps the output open.
  ::TerminateJobObject(job.value().get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  reader.join();

  if (canceled) return {-1, ctx.err() ? ctx.err() : Error("canceled")};
  if (wait_error) return {-1, wait_error};
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return {-1, Error()};
  return {static_cast<int>(code), Error()};
}

}  // namespace hv::platform
