#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// The fixture shares its name with the function under test, so the tests write hv::AtomicWrite to
// reach the function.
class AtomicWrite : public ::testing::Test {
 protected:
  // dir_ is initialised from tmp_, so tmp_ must be declared first.
  hv::testing::TempDir tmp_{"hv-core"};
  const fs::path dir_ = tmp_.Path();
};

TEST_F(AtomicWrite, WritesWithModeAndLeavesNoTemporary) {
  auto old = ::umask(077);
  fs::path p = dir_ / "token.bin";
  ASSERT_TRUE(hv::AtomicWrite(p, "first").ok());
  // The explicit length of 7 keeps the zero byte; without it the string would end at "sec". This
  // write also replaces an existing file.
  ASSERT_TRUE(hv::AtomicWrite(p, std::string("sec\0ond", 7), static_cast<fs::perms>(0600)).ok());
  ::umask(old);
  EXPECT_EQ(*ReadFile(p), std::string("sec\0ond", 7));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
  ASSERT_TRUE(hv::AtomicWrite(dir_ / "plain", "x").ok());
  EXPECT_EQ(fs::status(dir_ / "plain").permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  // token.bin, written twice, and plain.
  EXPECT_EQ(entries, 2);
}

TEST_F(AtomicWrite, FailureKeepsExistingFileAndRemovesTemporary) {
  fs::path p = dir_ / "target";
  ASSERT_TRUE(hv::AtomicWrite(p, "keep me").ok());
  // A directory in the way of the rename makes it fail after the write.
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "child");
  Error e = hv::AtomicWrite(blocked, "data");
  EXPECT_FALSE(e.ok());
  ASSERT_NE(e.As<AtomicWriteFailure>(), nullptr);
  EXPECT_TRUE(e.As<AtomicWriteFailure>()->committing);
  EXPECT_EQ(e.As<AtomicWriteFailure>()->temp.parent_path(), dir_);
  EXPECT_EQ(*ReadFile(p), "keep me");
  int entries = 0;
  for ([[maybe_unused]] const auto& ent : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // target and blocked, no temporary
  // Here the temporary itself cannot be created, so the failure belongs to the writing stage.
  Error missing = hv::AtomicWrite(dir_ / "missing-dir" / "f", "x");
  ASSERT_NE(missing.As<AtomicWriteFailure>(), nullptr);
  EXPECT_FALSE(missing.As<AtomicWriteFailure>()->committing);
}

TEST_F(AtomicWrite, MakeDirsSetsModeOnEachNewDirectory) {
  // Under umask 077 a plain mkdir with 0755 would give 0700, so the checks below prove that the
  // mode is set explicitly.
  auto old = ::umask(077);
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  ASSERT_TRUE(MakeDirs(dir_ / "id", static_cast<fs::perms>(0700)).ok());
  ::umask(old);
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(dir_ / "id").permissions() & fs::perms::mask, static_cast<fs::perms>(0700));
  ASSERT_TRUE(hv::AtomicWrite(dir_ / "file", "x").ok());
  // Fails because a regular file stands where a parent directory is needed.
  EXPECT_FALSE(MakeDirs(dir_ / "file" / "sub").ok());
  EXPECT_FALSE(ReadFile(dir_ / "nope").ok());
}

TEST_F(AtomicWrite, StaleTemporariesOfCutWritesAreRemovedAndNothingElse) {
  struct Row {
    std::string name;
    bool stale;
  };
  const Row rows[] = {
      {"config.json.tmp-0123456789ab", true},
      {TempSibling(dir_ / "srv.json").filename().string(), true},
      {"config.json", false},
      {"notes.tmp-0123", false},           // not the random part a write gives
      {"notes.tmp-0123456789AB", false},   // nor in its letters
      {"notes.tmp-0123456789abc", false},  // nor its length
      {".tmp-0123456789ab", false},        // a temporary of nothing
      {"world.zip.tmp", false},
  };
  for (const Row& r : rows) testing::PutFile(dir_ / r.name, "x");
  fs::create_directories(dir_ / "folder.tmp-0123456789ab");  // directories are never taken
  testing::PutFile(dir_ / "sub" / "below.tmp-0123456789ab", "x");
  RemoveStaleTempSiblings(dir_);
  for (const Row& r : rows) EXPECT_EQ(fs::exists(dir_ / r.name), !r.stale) << r.name;
  EXPECT_TRUE(fs::exists(dir_ / "folder.tmp-0123456789ab"));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "below.tmp-0123456789ab")) << "only the directory itself";
  RemoveStaleTempSiblings(dir_ / "missing");  // nothing to do, no failure
}

TEST(IsFile, FollowsLinksAndRefusesDirectoriesAndMissingPaths) {
  hv::testing::TempDir tmp("hv-core");
  const fs::path dir = tmp.Path();
  ASSERT_TRUE(hv::AtomicWrite(dir / "file", "x").ok());
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "dir", dir / "to-dir");
  // A link can be made without its target, so this one points at nothing.
  fs::create_symlink(dir / "gone", dir / "dangling");
  const struct {
    const char* name;
    bool want;
  } cases[] = {{"file", true},    {"to-file", true},   {"dir", false},
               {"to-dir", false}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(IsFile(dir / c.name), c.want) << c.name;
}

}  // namespace
}  // namespace hv
