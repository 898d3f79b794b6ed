// Windows: CreateProcessW with three pipes, the platform layer's quoting of
// the command line and its UTF-8 conversions. A ChildProcess runs in a job of
// its own with kill-on-close, the counterpart of a POSIX process group; Run
// puts its program in none, so that what the program leaves running (a
// server a stand-in agent started) lives on as it does on POSIX.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "platform/windows/process_util_win.h"
#include "platform/windows/text_win.h"
#include "support/child_process.h"

namespace hv::testing {

using platform::internal::AppendArg;
using platform::internal::Handle;
using platform::internal::Widen;

struct ChildProcess::Handles {
  Handle process;
  Handle job;
  Handle stdin_write;
  std::mutex stdin_mu;
};

namespace {

// The test's environment with `changes` applied (names compare without
// regard to case), as a CreateProcess block.
std::wstring EnvironmentBlock(const EnvChanges& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wname = Widen(name);
    std::erase_if(entries, [&](const std::wstring& e) {
      const std::size_t eq = e.find(L'=', 1);
      return eq == wname.size() && ::CompareStringOrdinal(e.c_str(), static_cast<int>(eq), wname.c_str(),
                                                          static_cast<int>(wname.size()), TRUE) == CSTR_EQUAL;
    });
    if (value) entries.push_back(wname + L"=" + Widen(*value));
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Started {
  Handle process;
  Handle job;
  Handle stdin_write;
  Handle out_read;
  Handle err_read;
  DWORD pid = 0;
};

// Starts argv with three pipes; in a kill-on-close job when `in_job`. No
// process when it cannot be started.
Started Start(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd,
              bool in_job) {
  Started s;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in_read, out_write, err_write;
  if (!::CreatePipe(in_read.Out(), s.stdin_write.Out(), &inherit, 0) ||
      !::CreatePipe(s.out_read.Out(), out_write.Out(), &inherit, 0) ||
      !::CreatePipe(s.err_read.Out(), err_write.Out(), &inherit, 0)) {
    std::abort();
  }
  for (HANDLE ours : {s.stdin_write.get(), s.out_read.get(), s.err_read.get()}) {
    ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  }
  std::string cmdline;
  for (const auto& a : argv) {
    if (!cmdline.empty()) cmdline.push_back(' ');
    AppendArg(cmdline, a);
  }
  std::wstring wcmd = Widen(cmdline);
  const std::wstring wdir = Widen(cwd);
  std::wstring block = EnvironmentBlock(env);

  // Only the child's three pipe ends are inherited, so that a process
  // started at the same time on another thread takes none of ours along.
  HANDLE inherited[3] = {in_read.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) std::abort();
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attrs;
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | (in_job ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, flags, block.data(),
                                   wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return s;
  Handle thread(pi.hThread);
  s.process = Handle(pi.hProcess);
  s.pid = pi.dwProcessId;
  if (in_job) {
    s.job = Handle(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!s.job ||
        !::SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !::AssignProcessToJobObject(s.job.get(), s.process.get())) {
      s.job.reset();  // the child alone is killed then
    }
    ::ResumeThread(thread.get());
  }
  return s;
}

// Reads `pipe` to its end, handing each piece to `take`.
void Drain(HANDLE pipe, const std::function<void(const char*, std::size_t)>& take) {
  char buf[8192];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) take(buf, got);
}

int ExitCode(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Started s = Start(argv, opts.env, opts.cwd, false);
  RunResult r;
  if (!s.process) {
    r.status = 127;
    return r;
  }
  std::thread feeder([&] {
    DWORD written = 0;
    for (std::size_t at = 0; at < opts.stdin_data.size(); at += written) {
      if (!::WriteFile(s.stdin_write.get(), opts.stdin_data.data() + at,
                       static_cast<DWORD>(opts.stdin_data.size() - at), &written, nullptr)) {
        break;
      }
    }
    s.stdin_write.reset();
  });
  std::thread out_reader(
      [&] { Drain(s.out_read.get(), [&](const char* p, std::size_t n) { r.out.append(p, n); }); });
  std::thread err_reader(
      [&] { Drain(s.err_read.get(), [&](const char* p, std::size_t n) { r.err.append(p, n); }); });
  if (::WaitForSingleObject(s.process.get(), static_cast<DWORD>(opts.timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(s.process.get(), 1);
    ::WaitForSingleObject(s.process.get(), INFINITE);
  }
  out_reader.join();
  err_reader.join();
  feeder.join();
  r.status = ExitCode(s.process.get());
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::string& cwd, StderrTo) {
  Started s = Start(argv, env, cwd, true);
  handles_ = std::make_unique<Handles>();
  if (!s.process) {
    status_ = 127;
    eof_ = true;
    return;
  }
  pid_ = static_cast<pid_t>(s.pid);
  handles_->process = std::move(s.process);
  handles_->job = std::move(s.job);
  handles_->stdin_write = std::move(s.stdin_write);
  open_streams_ = 2;
  reader_ = std::thread([this, pipe = s.out_read.release()] { Read(pipe, true); });
  err_reader_ = std::thread([this, pipe = s.err_read.release()] { Read(pipe, false); });
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (!Exited()) {
    if (handles_->job) {
      ::TerminateJobObject(handles_->job.get(), 1);
    } else {
      ::TerminateProcess(handles_->process.get(), 1);
    }
    (void)Wait();
  }
  // What the child left running goes with its job, and with it the last
  // writers of its output.
  handles_->job.reset();
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Write(const std::string& text) {
  std::lock_guard lock(handles_->stdin_mu);
  DWORD written = 0;
  for (std::size_t at = 0; handles_->stdin_write && at < text.size(); at += written) {
    if (!::WriteFile(handles_->stdin_write.get(), text.data() + at, static_cast<DWORD>(text.size() - at),
                     &written, nullptr)) {
      break;
    }
  }
}

void ChildProcess::CloseStdin() {
  std::lock_guard lock(handles_->stdin_mu);
  handles_->stdin_write.reset();
}

void ChildProcess::Kill() {
  if (handles_->process) ::TerminateProcess(handles_->process.get(), 1);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (!status_ &&
      ::WaitForSingleObject(handles_->process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  (void)Exited();
  // Let the readers take the rest of the output.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kHangCeiling, [&] { return eof_; });
  return status_;
}

bool ChildProcess::Exited() {
  if (status_) return true;
  if (::WaitForSingleObject(handles_->process.get(), 0) != WAIT_OBJECT_0) return false;
  status_ = ExitCode(handles_->process.get());
  return true;
}

void ChildProcess::Read(void* pipe, bool is_out) {
  Handle owned(static_cast<HANDLE>(pipe));
  Drain(owned.get(), [&](const char* p, std::size_t n) {
    {
      std::lock_guard lock(mu_);
      (is_out ? out_ : err_).append(p, n);
    }
    cv_.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    eof_ = --open_streams_ == 0;
  }
  cv_.notify_all();
}

}  // namespace hv::testing
