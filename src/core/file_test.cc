#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv-core-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, WritesWithModeAndLeavesNoTemporary) {
  auto old = ::umask(077);
  fs::path p = dir_ / "token.bin";
  ASSERT_TRUE(atomic_write(p, "first").ok());
  ASSERT_TRUE(atomic_write(p, std::string("sec\0ond", 7), static_cast<fs::perms>(0600)).ok());
  ::umask(old);
  EXPECT_EQ(*read_file(p), std::string("sec\0ond", 7));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
  ASSERT_TRUE(atomic_write(dir_ / "plain", "x").ok());
  EXPECT_EQ(fs::status(dir_ / "plain").permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(AtomicWrite, FailureKeepsExistingFileAndRemovesTemporary) {
  fs::path p = dir_ / "target";
  ASSERT_TRUE(atomic_write(p, "keep me").ok());
  // A directory in the way of the rename makes it fail after the write.
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "child");
  Error e = atomic_write(blocked, "data");
  EXPECT_FALSE(e.ok());
  ASSERT_NE(e.as<AtomicWriteFailure>(), nullptr);
  EXPECT_TRUE(e.as<AtomicWriteFailure>()->committing);
  EXPECT_EQ(e.as<AtomicWriteFailure>()->temp.parent_path(), dir_);
  EXPECT_EQ(*read_file(p), "keep me");
  int entries = 0;
  for ([[maybe_unused]] const auto& ent : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // target and blocked, no temporary
  Error missing = atomic_write(dir_ / "missing-dir" / "f", "x");
  ASSERT_NE(missing.as<AtomicWriteFailure>(), nullptr);
  EXPECT_FALSE(missing.as<AtomicWriteFailure>()->committing);
}

TEST_F(AtomicWrite, MakeDirsSetsModeOnEachNewDirectory) {
  auto old = ::umask(077);
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(make_dirs(deep).ok());
  ASSERT_TRUE(make_dirs(dir_ / "id", static_cast<fs::perms>(0700)).ok());
  ::umask(old);
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dir_ / "id").permissions() & fs::perms::mask, static_cast<fs::perms>(0700));
  ASSERT_TRUE(atomic_write(dir_ / "file", "x").ok());
  EXPECT_FALSE(make_dirs(dir_ / "file" / "sub").ok());
  EXPECT_FALSE(read_file(dir_ / "nope").ok());
}

}  // namespace
}  // namespace hv
