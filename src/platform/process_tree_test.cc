/*
 * Runs the helper program through RunProcessTree and checks three ways a run can end: a normal
 * exit, a cancel and a failed start. Printed collects the output under a lock while the run is
 * going on, and the tests read it back once the run has returned.
 */
#include "platform/process_tree.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/tree_helper_test.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

using testhelp::kHelper;

// What a program printed, its line ends as "\n" (the C runtime's text mode
// writes "\r\n" on Windows).
struct Printed {
  std::mutex mu;
  std::string text;
  std::string Lines() {
    std::lock_guard lock(mu);
    std::string out;
    for (char c : text) {
      if (c != '\r') out += c;
    }
    return out;
  }
  // The returned function keeps a pointer to this object, which must therefore outlive the run.
  std::function<void(std::string_view)> Writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text += s;
    };
  }
};

TEST(ProcessTree, RunsInItsOwnDirectoryAndGivesItsExitCode) {
  Printed out;
  const TreeOutcome r = RunProcessTree(Context(), kHelper, {"exit", "3", "said and done"}, out.Writer());
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.exit_code, 3);
  const std::string printed = out.Lines();
  const auto eol = printed.find('\n');
  ASSERT_NE(eol, std::string::npos) << printed;
  // Its working directory is the one that holds it.
  EXPECT_TRUE(fs::exists(fs::path(printed.substr(0, eol)) / kHelper.filename())) << printed;
  EXPECT_EQ(printed.substr(eol + 1), "said and done");

  // A null sink must be accepted too; 0 differs from the default exit code of -1, so it shows a
  // normal exit.
  const TreeOutcome zero = RunProcessTree(Context(), kHelper, {"exit", "0", ""}, nullptr);
  EXPECT_FALSE(zero.error) << zero.error.message();
  EXPECT_EQ(zero.exit_code, 0);
}

TEST(ProcessTree, CancelEndsTheProgramAndWhatItStarted) {
  testing::TempDir tmp("hv-tree");
  auto [ctx, cancel] = Context().WithCancel();
  // RunProcessTree blocks this thread, so the cancel has to come from another one.
  std::jthread canceller([&, cancel = cancel] {
    // Once the program's own child runs, the tree is whole.
    testing::Eventually([&] { return fs::exists(tmp / "child.pid"); });
    cancel();
  });
  Printed out;
  const TreeOutcome r = RunProcessTree(ctx, kHelper, {"tree", tmp.Path().string()}, out.Writer());
  canceller.join();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.error.Is(kErrCanceled)) << r.error.message();
  // The helper flushes this line before it renames child.pid into place, so the cancel cannot come
  // before it.
  EXPECT_EQ(out.Lines(), "started\n");
  const std::int64_t child = std::stoll(testing::FileText(tmp / "child.pid"));
  // Polled, because the helper's child is not this process's own and its pid may linger briefly.
  EXPECT_TRUE(testing::Eventually([&] {
    auto id = QueryProcessIdentity(child);
    return !id.ok() && id.error().Is(kErrProcessNotFound);
  })) << "the program's child still runs";
}

TEST(ProcessTree, AProgramThatCannotStart) {
  testing::TempDir tmp("hv-tree");
  const TreeOutcome r = RunProcessTree(Context(), tmp / "missing-program", {}, nullptr);
  EXPECT_EQ(r.exit_code, -1);
  // Searching backwards from position 0 can match only there, which makes this a prefix check.
  EXPECT_EQ(r.error.message().rfind("start ", 0), 0u) << r.error.message();
}

}  // namespace
}  // namespace hv::platform
