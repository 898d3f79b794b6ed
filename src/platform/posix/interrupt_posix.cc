#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "platform/interrupt.h"

namespace hv::platform {

namespace {

// The handler only writes one byte to a pipe; a thread turns it into a
// cancellation.
int g_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::pair<Context, std::function<void()>> NotifyInterrupt(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return {ctx, [cancel = cancel] { cancel(); }};
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) stop_pipe[0] = stop_pipe[1] = -1;
  auto watcher = std::make_unique<std::thread>([cancel = cancel, rfd = g_pipe[0], sfd = stop_pipe[0]] {
    pollfd fds[2] = {{rfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, sfd >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
      if (fds[0].revents & POLLIN) {
        char buf[16];
        while (::read(rfd, buf, sizeof buf) > 0) {
        }
        cancel();  // later interrupts are swallowed until stop
      }
    }
  });
  // The watcher is joined by the stop function, or when the last copy of it
  // goes away without a call (an early exit), so no thread is left behind.
  struct Stopper {
    std::once_flag once;
    std::thread watcher;
    CancelFunc cancel;
    int stop_read, stop_write;
    void Run() {
      std::call_once(once, [&] {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (stop_write >= 0) ::close(stop_write);
        if (watcher.joinable()) watcher.join();
        if (stop_read >= 0) ::close(stop_read);
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        cancel();
      });
    }
    ~Stopper() { Run(); }
  };
  auto stopper = std::make_shared<Stopper>();
  stopper->watcher = std::move(*watcher);
  stopper->cancel = cancel;
  stopper->stop_read = stop_pipe[0];
  stopper->stop_write = stop_pipe[1];
  auto stop = [stopper] { stopper->Run(); };
  return {ctx, stop};
}

}  // namespace hv::platform
