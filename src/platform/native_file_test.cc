/*
 * Runs NativeFile and the path functions beside it against real files in a temporary directory.
 * The first test writes through one handle and closes it, then checks the bytes with FileText and
 * through a second handle opened for reading. The second overwrites an old file, asks StatusOf
 * about several paths, then syncs and removes. An Error converts to true when it holds a failure,
 * so ASSERT_FALSE around a call means that the call succeeded.
 */
#include "platform/native_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace hv::platform {
namespace {

using testing::FileText;
using testing::PutFile;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(NativeFile, WritesHolesTruncatesAndReadsBack) {
  TempDir tmp("hv-file");
  const fs::path p = tmp / "data.bin";
  auto created = NativeFile::Open(p, NativeFile::Mode::kCreateNew);
  ASSERT_TRUE(created.ok()) << created.error().message();
  NativeFile f = std::move(created).value();
  ASSERT_FALSE(f.Write("head", 4));
  ASSERT_FALSE(f.Skip(4));  // a hole reads as zeros
  ASSERT_FALSE(f.Write("tail", 4));
  ASSERT_FALSE(f.Skip(100));
  // Four bytes, a hole of four and four more make 12; the skip of 100 wrote nothing, so this call
  // extends the file by three zeros to 15.
  ASSERT_FALSE(f.Truncate(12 + 3));  // the skipped end is real only once truncated to
  auto st = f.Status();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->kind, FileKind::kRegular);
  EXPECT_EQ(st->size, 15);
  f.StartSync(0, 0);
  ASSERT_FALSE(f.Sync());
  ASSERT_FALSE(f.Close());
  // The explicit length keeps the embedded zeros; without it the expected string would stop after
  // "head".
  EXPECT_EQ(FileText(p), std::string("head\0\0\0\0tail\0\0\0", 15));

  // A new file never takes a name that is taken.
  auto again = NativeFile::Open(p, NativeFile::Mode::kCreateNew);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("open " + p.string() + ": ", 0), 0u) << again.error().message();

  // Reads: in order, and at an offset without moving the position.
  auto opened = NativeFile::Open(p, NativeFile::Mode::kRead);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  NativeFile r = std::move(opened).value();
  char buf[8] = {};
  // Offset 8 is where "tail" starts, after "head" and the hole; the Read below must still begin at
  // 0.
  auto at = r.ReadAt(buf, 4, 8);
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(std::string(buf, *at), "tail");
  auto first = r.Read(buf, 4);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf, *first), "head");
  ASSERT_FALSE(r.Seek(15));
  auto end = r.Read(buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  auto past = r.ReadAt(buf, 4, 100);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(*past, 0u);
}

TEST(NativeFile, ReplaceEmptiesAndStatusTellsKinds) {
  TempDir tmp("hv-file");
  PutFile(tmp / "old.txt", "something long");
  auto f = NativeFile::Open(tmp / "old.txt", NativeFile::Mode::kReplace);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_FALSE(f->Write("new", 3));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(FileText(tmp / "old.txt"), "new");

  auto file = StatusOf(tmp / "old.txt", false);
  ASSERT_TRUE(file.ok() && file->has_value());
  EXPECT_EQ(file->value().kind, FileKind::kRegular);
  EXPECT_EQ(file->value().size, 3);
  EXPECT_GT(file->value().mtime_ns, 0);
  auto dir = StatusOf(tmp.Path(), true);
  ASSERT_TRUE(dir.ok() && dir->has_value());
  EXPECT_EQ(dir->value().kind, FileKind::kDirectory);
  // The parent directory is missing too, and that still counts as an empty answer, not as an
  // error.
  auto missing = StatusOf(tmp / "nothing/here", false);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  EXPECT_FALSE(SyncPath(tmp / "old.txt"));
  EXPECT_FALSE(SyncPath(tmp.Path()));
  EXPECT_FALSE(RemoveFile(tmp / "old.txt"));
  Error gone = RemoveFile(tmp / "old.txt");
  EXPECT_EQ(gone.message().rfind("remove " + (tmp / "old.txt").string() + ": ", 0), 0u) << gone.message();
  auto unreadable = NativeFile::Open(tmp / "old.txt", NativeFile::Mode::kRead);
  EXPECT_FALSE(unreadable.ok());
}

}  // namespace
}  // namespace hv::platform
