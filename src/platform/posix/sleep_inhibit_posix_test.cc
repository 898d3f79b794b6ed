// The logind inhibitor against a stand-in logind: a private dbus-daemon, and
// on it a service that owns org.freedesktop.login1 and answers Inhibit with
// the write end of a pipe, the way logind hands out its lock descriptors.
// Closing every copy of that end is what gives the lock back, which the
// stand-in sees as a hang-up on the read end.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sleep_inhibit.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#if __has_include(<systemd/sd-bus.h>)
#include <systemd/sd-bus.h>

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

bool OnPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A private message bus, stopped with the object.
class PrivateBus {
 public:
  PrivateBus() {
    const fs::path conf = dir_ / "bus.conf";
    hv::testing::PutFile(conf,
                         R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=)" + (dir_ / "bus").string() +
                             R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)");
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + conf.string(), "--nofork",
                                             "--print-address"});
    if (daemon_->WaitOut("\n")) {
      const std::string out = daemon_->Out();
      address_ = out.substr(0, out.find('\n'));
    }
  }
  const std::string& address() const { return address_; }

 private:
  hv::testing::TempDir dir_{"hv-bus"};
  std::optional<hv::testing::ChildProcess> daemon_;  // goes before its directory
  std::string address_;
};

// The logind stand-in, served on a thread of its own.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    sd_bus_negotiate_fds(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kVtable, this) < 0) {
      return;
    }
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 50'000);  // short, to notice stop_
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    for (int fd : locks_) ::close(fd);
  }

  bool ready() const { return ready_; }
  std::atomic<bool> refuse{false};

  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Whether the lock handed out as number `i` is held by someone now.
  bool LockHeld(size_t i) { return !HungUp(i, 0); }
  // Waits (a bounded time) for the lock to be given back: the bus daemon
  // may still be dropping its own passing copy of the descriptor.
  bool LockGivenBack(size_t i) { return HungUp(i, 10000); }

 private:
  static int Inhibit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    {
      std::lock_guard lk(self->mu_);
      self->calls_.push_back({what, who, why, mode});
    }
    if (self->refuse) {
      return sd_bus_error_set(err, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
    {
      std::lock_guard lk(self->mu_);
      self->locks_.push_back(p[0]);
    }
    r = sd_bus_reply_method_return(m, "h", p[1]);  // the message keeps a copy of its own
    ::close(p[1]);
    return r;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  bool HungUp(size_t i, int timeout_ms) {
    int fd;
    {
      std::lock_guard lk(mu_);
      if (i >= locks_.size()) return false;
      fd = locks_[i];
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLHUP) != 0;
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> locks_;
};

class LogindInhibitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_.emplace();
    ASSERT_THAT(bus_->address(), StartsWith("unix:")) << "the private bus did not start";
    logind_.emplace(bus_->address());
    ASSERT_TRUE(logind_->ready()) << "the logind stand-in did not get on the bus";
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
  }
  void TearDown() override {
    env_.reset();
    logind_.reset();
    bus_.reset();
  }

  std::optional<PrivateBus> bus_;
  std::optional<FakeLogind> logind_;
  std::optional<hv::testing::ScopedEnv> env_;
};

TEST_F(LogindInhibitorTest, HoldTakesASleepIdleBlockLockAndReleaseGivesItBack) {
  auto inhibitor = NewSleepInhibitor();
  ASSERT_FALSE(inhibitor->Hold());
  auto calls = logind_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "sleep:idle");
  EXPECT_EQ(calls[0][1], "hv-agent");
  EXPECT_FALSE(calls[0][2].empty());
  EXPECT_EQ(calls[0][3], "block");
  EXPECT_TRUE(logind_->LockHeld(0));

  ASSERT_FALSE(inhibitor->Hold());  // already held: no second lock
  EXPECT_EQ(logind_->Calls().size(), 1u);

  ASSERT_FALSE(inhibitor->release());
  EXPECT_TRUE(logind_->LockGivenBack(0));
  ASSERT_FALSE(inhibitor->release());  // nothing left to give back

  ASSERT_FALSE(inhibitor->Hold());  // and a new one can be taken
  EXPECT_EQ(logind_->Calls().size(), 2u);
  EXPECT_TRUE(logind_->LockHeld(1));
  inhibitor.reset();  // destruction gives it back
  EXPECT_TRUE(logind_->LockGivenBack(1));
}

TEST_F(LogindInhibitorTest, RefusalIsReported) {
  logind_->refuse = true;
  auto inhibitor = NewSleepInhibitor();
  Error e = inhibitor->Hold();
  EXPECT_EQ(e.message(), "power: logind inhibit: Permission denied");
  EXPECT_FALSE(inhibitor->release());
}

TEST(LogindInhibitor, NoBusIsAnErrorNotACrash) {
  hv::testing::ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS",
                                 "unix:path=/nonexistent/hv-agent-test/system_bus_socket");
  auto inhibitor = NewSleepInhibitor();
  Error e = inhibitor->Hold();
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("power: logind inhibit: connect to the system bus: "));
  EXPECT_FALSE(inhibitor->release());
}

}  // namespace
}  // namespace hv::platform

#endif  // sd-bus
