// The process that dies for the crash tests of sentry_test: it starts
// crash reporting and then crashes.
//
//   sentry_crash_child segv <dsn> <dir>          dies of SIGSEGV
//   sentry_crash_child uncaught <dsn> <dir> <m>  throws std::runtime_error(m)
//                                                on a thread, uncaught
//
// It exits 77 for anything else.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.h"
#include "sentry/sentry.h"

int main(int argc, char** argv) {
  if (argc < 4) return 77;
  const std::string which = argv[1];
  const hv::sentry::InitOptions opts{std::string(argv[2]), std::filesystem::path(argv[3])};
  if (which == "segv") {
    hv::sentry::InitSentry(hv::log::Logger(), "1.2.2", opts);
    ::raise(SIGSEGV);
  } else if (which == "uncaught" && argc >= 5) {
    hv::sentry::InitSentry(hv::log::Logger(), "1.2.3", opts);
    const std::string message = argv[4];
    std::thread([&] { throw std::runtime_error(message); }).join();
  }
  ::_exit(77);
}
