/*
 * Runs OpenInBrowser against a shell script named xdg-open placed first on PATH, and against a
 * PATH that has none. The script writes its arguments to a file, which the test polls for.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// PATH set for one test, restored after.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class BrowserTest : public ::testing::Test {
 protected:
  hv::testing::TempDir tmp_{"hv-browser"};
  // Must stay below tmp_: members are initialized in declaration order, and this one reads tmp_.
  const fs::path dir_ = tmp_.Path();
};

TEST_F(BrowserTest, HandsTheAddressToXdgOpenAsItIs) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path record = dir_ / "record";
  {
    // The inner scope closes the stream before the script runs, because Linux refuses to execute a
    // file still open for writing. The script renames its output into place, so the record is
    // never seen half written.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg=$a\"; done > '" << record.string() << ".tmp'\nmv '"
           << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The system directories stay on PATH because the script calls mv.
  ScopedPath path(bin.string() + ":/usr/bin:/bin");

  // The & and the space would break the address apart if a shell ever parsed it.
  const std::string url = "https://halvorn.com/link?code=ABCD-EFGH&x=a b";
  ASSERT_FALSE(OpenInBrowser(url));
  // The opener runs detached: its record may come after the call returns.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "arg=" + url + "\n") << "one argument, not made into a path";
}

TEST_F(BrowserTest, WithoutXdgOpenSaysWhereItLooked) {
  // The directory exists but is empty, so the lookup itself fails.
  ScopedPath path(dir_.string());
  Error err = OpenInBrowser("https://halvorn.com/");
  EXPECT_EQ(err.message(), "xdg-open not found at " + dir_.string() +
                               ": exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace hv::platform
