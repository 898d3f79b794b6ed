/*
 * Turns Ctrl+C and Ctrl+Break into the cancellation of a context; the handler, which Windows runs
 * on a thread of its own, reaches the cancel function through a global guarded by a mutex.
 */
#include <windows.h>

#include <memory>
#include <mutex>

#include "platform/interrupt.h"

namespace hv::platform {

namespace {

std::mutex g_mu;
std::function<void()>* g_cancel = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lk(g_mu);
  if (g_cancel != nullptr) (*g_cancel)();
  return TRUE;  // handled: the process goes on until the stop function runs
}

}  // namespace

std::pair<Context, std::function<void()>> NotifyInterrupt(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  {
    std::lock_guard lk(g_mu);
    g_cancel = new std::function<void()>(cancel);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  auto once = std::make_shared<std::once_flag>();
  auto stop = [once, cancel = cancel] {
    // The stop function can be copied and called repeatedly; the flag its copies share lets the
    // clean-up run once.
    std::call_once(*once, [&] {
      SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
      std::lock_guard lk(g_mu);
      delete g_cancel;
      g_cancel = nullptr;
      cancel();
    });
  };
  return {ctx, stop};
}

}  // namespace hv::platform
