// A systemd-logind inhibitor lock: Inhibit("sleep:idle", "hv-agent", why,
// "block") on the system bus answers a descriptor, and the lock lasts until
// every copy of it is closed. "idle" is what keeps an idle PC awake, "sleep"
// also blocks a suspend asked for while a server runs. Where there is no
// logind (containers, CI) the hold fails and says why; nothing is retried.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sleep_inhibit.h"

#if __has_include(<systemd/sd-bus.h>)
#include <systemd/sd-bus.h>
#define HV_HAVE_SD_BUS 1
#endif

namespace hv::platform {
namespace {

constexpr char kWhy[] = "A game server is running";

#ifdef HV_HAVE_SD_BUS

constexpr uint64_t kCallTimeoutUsec = 5'000'000;  // a logind that does not answer is no logind

class LogindInhibitor : public SleepInhibitor {
 public:
  ~LogindInhibitor() override { (void)release(); }

  Error Hold() override {
    if (fd_ >= 0) return Error();
    sd_bus* bus = nullptr;
    sd_bus_error err{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    struct Cleanup {
      sd_bus*& bus;
      sd_bus_error& err;
      sd_bus_message*& reply;
      ~Cleanup() {
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
        sd_bus_flush_close_unref(bus);
      }
    } cleanup{bus, err, reply};

    int r = sd_bus_open_system(&bus);
    if (r < 0) return Fail("connect to the system bus: ", r, nullptr);
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss", "sleep:idle",
                           "hv-agent", kWhy, "block");
    if (r < 0) return Fail("", r, &err);
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0) return Fail("read the answer: ", r, nullptr);
    // The descriptor belongs to the message: keep a copy of our own.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return Fail("keep the lock: ", -errno, nullptr);
    fd_ = own;
    return Error();
  }

  Error release() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return Error();
  }

 private:
  static Error Fail(const std::string& what, int r, const sd_bus_error* err) {
    std::string why = (err != nullptr && err->message != nullptr) ? err->message : std::strerror(-r);
    return Error("power: logind inhibit: " + what + why);
  }

  int fd_ = -1;
};

#else  // no libsystemd at build time

class LogindInhibitor : public SleepInhibitor {
 public:
  Error hold() override { return Error("power: logind inhibit: built without libsystemd"); }
  Error release() override { return Error(); }
};

#endif

}  // namespace

std::unique_ptr<SleepInhibitor> NewSleepInhibitor() { return std::make_unique<LogindInhibitor>(); }

}  // namespace hv::platform
