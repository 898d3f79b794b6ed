#include "platform/kill_on_close.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/tree_helper_test.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

using testhelp::kHelper;

using testhelp::Gone;

// The relay client's tie to the agent: a stand-in agent starts a child the
// way the agent starts the relay client (kill_with_agent, then its job) and
// is killed outright; the child goes with it. Windows: the job's last handle
// closes with the killed process. Linux: the death signal.
TEST(KillOnClose, AChildEndsWhenItsAgentIsKilled) {
  testing::TempDir tmp("hv-job");
  LaunchOptions o;
  o.exe = kHelper.string();
  o.args = {"job", tmp.Path().string()};
  auto agent = Child::Start(o);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(tmp / "child.pid"); }));
  const std::int64_t child = std::stoll(testing::FileText(tmp / "child.pid"));
  ASSERT_FALSE(Gone(child));
  ASSERT_FALSE((*agent)->Kill());
  Error end;
  ASSERT_TRUE((*agent)->Wait(std::stop_token(), &end));
  EXPECT_TRUE(testing::Eventually([&] { return Gone(child); })) << "the child outlived its agent";
}

// Closing the job ends the process in it; a job is null where the platform
// needs none (Linux).
TEST(KillOnClose, ClosingTheJobEndsItsProcess) {
  LaunchOptions o;
  o.exe = kHelper.string();
  o.args = {"hang"};
  auto child = Child::Start(o);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto job = AssignKillOnCloseJob((*child)->Pid());
  ASSERT_TRUE(job.ok()) << job.error().message();
#if defined(_WIN32)
  ASSERT_NE(job.value(), nullptr);
  job.value().reset();
  Error end;
  EXPECT_TRUE((*child)->Wait(std::stop_token(), &end));  // it has ended
  EXPECT_TRUE(Gone((*child)->Pid()));
#else
  EXPECT_EQ(job.value(), nullptr);
  ASSERT_FALSE((*child)->Kill());
#endif
}

}  // namespace
}  // namespace hv::platform
