// The Windows side of starting, identifying, attaching to and ending
// processes, with the process-tree helper as the child.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/tree_helper_test.h"
#include "support/eventually.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testhelp::kHelper;

// Console lines as the sink got them, line ends as "\n" (the C runtime's
// text mode writes "\r\n").
class Lines {
 public:
  OutputSink Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      for (char c : s) {
        if (c != '\r') text_ += c;
      }
    };
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::unique_ptr<Child> StartHelper(const std::vector<std::string>& args, OutputSink output = {}) {
  LaunchOptions o;
  o.exe = kHelper.string();
  o.args = args;
  o.output = std::move(output);
  auto child = Child::Start(o);
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child.ok() ? std::move(child.value()) : nullptr;
}

using testhelp::Gone;

TEST(ChildWin, StdinReachesTheProcessAndItsOutputComesInLines) {
  Lines lines;
  auto child = StartHelper({"echo"}, lines.Sink());
  ASSERT_NE(child, nullptr);
  ASSERT_FALSE(child->WriteStdin(Context(), "one\ntwo words\n"));
  EXPECT_TRUE(testing::Eventually([&] { return lines.Text() == "got one\ngot two words\n"; }))
      << lines.Text();
  ASSERT_FALSE(child->WriteStdin(Context(), "exit 3\n"));
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "exit status 3");
}

TEST(ChildWin, AProgramThatIsMissingFailsToStart) {
  LaunchOptions o;
  o.exe = (kHelper.parent_path() / "no-such-program.exe").string();
  auto child = Child::Start(o);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message().rfind("fork/exec " + o.exe + ": ", 0), 0u) << child.error().message();
  o.exe = "no-such-program-on-path";
  child = Child::Start(o);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(),
            "exec: \"no-such-program-on-path\": executable file not found in %PATH%");
}

// A wait cancelled by its stop token returns at once and can be taken up
// again; TerminateProcess ends the process with exit code 1.
TEST(ChildWin, CancelledWaitAndTerminate) {
  auto child = StartHelper({"hang"});
  ASSERT_NE(child, nullptr);
  std::stop_source stop;
  std::jthread canceller([&] { stop.request_stop(); });
  Error end;
  EXPECT_FALSE(child->Wait(stop.get_token(), &end));
  canceller.join();
  ASSERT_FALSE(child->Kill());
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "exit status 1");
  EXPECT_TRUE(testing::Eventually([&] { return Gone(child->Pid()); }));
  EXPECT_EQ(child->Kill().message(), "process already finished");
}

// OpenProcess, GetProcessTimes and QueryFullProcessImageNameW: the same
// creation time on every read, and the program's image.
TEST(ProcessIdentityWin, ReadsTheSameEveryTimeAndNamesTheImage) {
  const auto before = std::chrono::system_clock::now();
  auto child = StartHelper({"hang"});
  ASSERT_NE(child, nullptr);
  auto first = QueryProcessIdentity(child->Pid());
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = QueryProcessIdentity(child->Pid());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(first->pid, child->Pid());
  EXPECT_EQ(first->created_at, again->created_at);
  // Windows keeps creation times in 100 ns steps: allow one step below.
  EXPECT_GE(first->created_at, before - 1ms);
  EXPECT_LE(first->created_at, std::chrono::system_clock::now());
  EXPECT_TRUE(fs::equivalent(fs::path(first->exe), kHelper)) << first->exe;
  EXPECT_EQ(first->exe, again->exe);

  auto self = QueryProcessIdentity(static_cast<std::int64_t>(::GetCurrentProcessId()));
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_LT(self->created_at, first->created_at);

  ASSERT_FALSE(child->Kill());
  Error end;
  ASSERT_TRUE(child->Wait(std::stop_token(), &end));
  EXPECT_TRUE(testing::Eventually([&] { return Gone(child->Pid()); }));
  EXPECT_TRUE(Gone(0x7FFFFFF0)) << "no process has that pid";
}

// A process the agent did not start: its own exit code is read from the
// handle, and TerminateProcess(1) ends it.
TEST(AttachedProcessWin, ReadsTheExitCodeAndTerminates) {
  auto echo = StartHelper({"echo"});
  ASSERT_NE(echo, nullptr);
  auto attached = AttachedProcess::Attach(echo->Pid());
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  ASSERT_FALSE(echo->WriteStdin(Context(), "exit 7\n"));
  Error end;
  ASSERT_TRUE((*attached)->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "exit status 7");
  EXPECT_FALSE((*attached)->Kill()) << "a kill after the end does nothing";

  auto hang = StartHelper({"hang"});
  ASSERT_NE(hang, nullptr);
  auto held = AttachedProcess::Attach(hang->Pid());
  ASSERT_TRUE(held.ok()) << held.error().message();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE((*held)->Wait(stop.get_token(), &end));
  ASSERT_FALSE((*held)->Kill());
  ASSERT_TRUE((*held)->Wait(std::stop_token(), &end));
  EXPECT_EQ(end.message(), "exit status 1");

  auto missing = AttachedProcess::Attach(0x7FFFFFF0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("reattach process 2147483632: ", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace hv::platform
