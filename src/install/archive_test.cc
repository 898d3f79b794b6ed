/*
 * Extracts prepared archives into temporary directories and compares the resulting tree, file
 * texts, modes and error messages with exact expectations. The ArchiveTest fixture supplies the
 * archive paths and a target that does not exist yet, while table-driven tests make a fresh
 * temporary directory for each row, so one extraction cannot hide or fake the result of another.
 * Extraction tests go through ExtractArchive, ExtractZip or ExtractTar, and the last tests drive
 * ZipReader, ValidateZip and WriteZipEntry directly. Expectations about links and permission bits
 * depend on the platform, so parts are chosen by _WIN32.
 */
#include "install/archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/archive_fixtures.h"
#include "support/temp_dir.h"

namespace hv::install {
namespace {

namespace fs = std::filesystem;
using testing::FileText;
using testing::Listing;
using testing::TempDir;

constexpr int64_t kSmallCap = 4096;  // the cap make_archives.py builds its boundary members around

// Windows files have no mode bits to keep or drop.
void ExpectMode(const fs::path& p, unsigned mode) {
#if defined(_WIN32)
  (void)p;
  (void)mode;
#else
  // status() follows symbolic links, so for a link this would compare the mode of the file it
  // points to.
  EXPECT_EQ(static_cast<unsigned>(fs::status(p).permissions()) & 0777, mode) << p;
#endif
}

// GoogleTest builds a new fixture object for each test, so tmp_ and target_ are not shared between
// tests. Tests that extract several archives whose trees must not mix make their own TempDir or
// subdirectories.
class ArchiveTest : public ::testing::Test {
 protected:
  static fs::path Archive(const std::string& name) { return testing::ArchiveFixtures() / name; }

  // Must stay declared before target_, whose initializer calls tmp_.Path(); members are
  // initialized in the order of declaration.
  TempDir tmp_;
  // Neither "out" nor "target" is created here, so a successful extraction also shows that missing
  // parent directories are made.
  fs::path target_ = tmp_.Path() / "out" / "target";
};

TEST_F(ArchiveTest, InfoZipTree) {
  ASSERT_TRUE(ExtractArchive(Archive("iz_tree.zip"), "zip", target_).ok());
  const std::vector<std::string> want = {"server/", "server/config/", "server/config/secret.txt",
                                         "server/readme.txt", "server/start.sh"};
  // The whole listing is compared, directories with a trailing slash, so an unexpected extra entry
  // fails the test as surely as a missing one.
  EXPECT_EQ(Listing(target_), want);
  EXPECT_EQ(FileText(target_ / "server/readme.txt"), "read me\n");
  // Zip members become 0755 files whatever they carried.
  ExpectMode(target_ / "server/config/secret.txt", 0755u);
  ExpectMode(target_ / "server/config", 0755u);
}

TEST_F(ArchiveTest, GnuTarTreeKeepsPermissionBits) {
  // The word serves as both format and file suffix: "gt_tree." plus "tar.xz" names gt_tree.tar.xz.
  // The same expectations hold for both compressions.
  for (const char* format : {"tar.gz", "tar.xz"}) {
    SCOPED_TRACE(format);
    TempDir t;
    const fs::path target = t.Path() / "x";
    Error e = ExtractArchive(Archive(std::string("gt_tree.") + format), format, target);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(FileText(target / "server/start.sh"), "#!/bin/sh\necho hi\n");
    // 0750 and 0600 differ from the fixed 0755 that zip members get, so these checks fail if the
    // tar path stops carrying the stored bits over.
    ExpectMode(target / "server/start.sh", 0750u);
    ExpectMode(target / "server/config/secret.txt", 0600u);
    ExpectMode(target / "server/readme.txt", 0644u);
    ExpectMode(target / "server/config", 0755u);
  }
}

TEST_F(ArchiveTest, ZipMemberNames) {
  Error e = ExtractZip(Archive("z_names.zip"), target_);
  ASSERT_TRUE(e.ok()) << e.message();
  // The archive has no member for "sub/" (ZipReaderWalksInOrder lists the stored names); the
  // directory appears because sub/win.txt needs a parent. The stored name "/rooted.txt" loses its
  // leading slash and lands inside the target as rooted.txt.
  const std::vector<std::string> want = {"a.txt", "adir/",      "dir/", "dir/b.txt",
                                         "link",  "rooted.txt", "sub/", "sub/win.txt"};
  EXPECT_EQ(Listing(target_), want);
  EXPECT_EQ(FileText(target_ / "sub/win.txt"), "windows separators");
  EXPECT_EQ(FileText(target_ / "rooted.txt"), "rooted");
  // A member stored as a symbolic link is a plain file holding its bytes.
  EXPECT_FALSE(fs::is_symlink(target_ / "link"));
  // The text would point out of the target if it were made into a link; as file content it is
  // harmless data and is kept unchanged.
  EXPECT_EQ(FileText(target_ / "link"), "../../outside");
}

TEST_F(ArchiveTest, InfoZipSymlinkBecomesAFile) {
  Error e = ExtractZip(Archive("iz_symlink.zip"), target_);
  ASSERT_TRUE(e.ok()) << e.message();
  // Needed beside the next check, because is_regular_file() follows links and would also accept a
  // link to readme.txt. The text tells them apart too: the file holds the link's text
  // "readme.txt", not the content of the file so named.
  EXPECT_FALSE(fs::is_symlink(target_ / "server/link.txt"));
  EXPECT_TRUE(fs::is_regular_file(target_ / "server/link.txt"));
  EXPECT_EQ(FileText(target_ / "server/link.txt"), "readme.txt");
}

TEST_F(ArchiveTest, HostileNamesAreRefusedAndNothingEscapes) {
  // A row without windows_error expects the same message on both platforms. The rows that set it
  // hold an archive whose first link is accepted on POSIX, where a later member is the one
  // refused.
  struct Case {
    const char* file;
    const char* format;
    const char* error;
    // Windows refuses every tar link, so the first link member is the one
    // named there.
    const char* windows_error = nullptr;
  };
  // Messages show names in %q form, where a backslash is doubled, and raw literals keep both:
  // "C:\\x" in a tar row stands for the stored name C:\x. In the link_then rows POSIX makes the
  // link "d" or "l" and then refuses the member that would be written through it, so the message
  // carries the reason after the member name.
  const Case cases[] = {
      {"z_dotdot.zip", "zip", R"(zip member "../evil.txt" escapes the target dir)"},
      {"z_nested_dotdot.zip", "zip", R"(zip member "a/../../evil.txt" escapes the target dir)"},
      // The zip reader reports names written with backslashes only in
      // forward-slash form.
      {"z_backslash_dotdot.zip", "zip", R"(zip member "a/../../evil.txt" escapes the target dir)"},
      {"z_drive.zip", "zip", R"(zip member "C:/evil.txt" has an absolute path)"},
      {"z_drive_relative.zip", "zip", R"(zip member "C:evil.txt" has an absolute path)"},
      {"z_unc.zip", "zip", R"(zip member "//host/share/evil.txt" has an absolute path)"},
      {"pt_dotdot.tar.gz", "tar.gz", R"(tar member "a/../../etc" escapes the target dir)"},
      {"pt_backslash_dotdot.tar.gz", "tar.gz", R"(tar member "a\\..\\..\\x" escapes the target dir)"},
      {"pt_drive.tar.gz", "tar.gz", R"(tar member "C:\\x" has an absolute path)"},
      {"pt_unc.tar.gz", "tar.gz", R"(tar member "\\\\host\\share\\x" has an absolute path)"},
      {"pt_link_etc.tar.gz", "tar.gz", R"(tar member "evil" is a link; links are not permitted)"},
      {"pt_link_absolute.tar.gz", "tar.gz", R"(tar member "evil" is a link; links are not permitted)"},
      {"pt_link_backslash.tar.gz", "tar.gz", R"(tar member "evil" is a link; links are not permitted)"},
      {"pt_link_then_write.tar.gz", "tar.gz",
       R"(tar member "d/evil.txt": "d" is a symbolic link; nothing is written through a link)",
       R"(tar member "d" is a link; links are not permitted)"},
      {"pt_link_then_overwrite.tar.gz", "tar.gz",
       R"(tar member "l": "l" is a symbolic link; nothing is written through a link)",
       R"(tar member "l" is a link; links are not permitted)"},
      {"pt_link_chain.tar.gz", "tar.gz", R"(tar member "a/up2" is a link; links are not permitted)",
       R"(tar member "a/up" is a link; links are not permitted)"},
      {"pt_link_unverifiable.tar.gz", "tar.gz", R"(tar member "sub/l" is a link; links are not permitted)"},
      {"pt_hardlink_outside.tar.gz", "tar.gz", R"(tar member "hard" is a link; links are not permitted)"},
      {"pt_hardlink_missing.tar.gz", "tar.gz", R"(tar member "hard" is a link; links are not permitted)"},
      {"pt_hardlink_to_link.tar.gz", "tar.gz", R"(tar member "hard" is a link; links are not permitted)",
       R"(tar member "s" is a link; links are not permitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    // The target sits three levels down so that an escape would still land inside the temporary
    // directory and be listed. For example, a/../../evil.txt climbs one level above the target and
    // would show up as a/b/evil.txt.
    const fs::path target = t.Path() / "a" / "b" / "target";
    Error e = ExtractArchive(Archive(c.file), c.format, target);
#if defined(_WIN32)
    EXPECT_EQ(e.message(), c.windows_error != nullptr ? c.windows_error : c.error);
#else
    EXPECT_EQ(e.message(), c.error);
#endif
    // Only the target was written to (members before the refused one stay).
    for (const std::string& rel : Listing(t.Path())) {
      // rfind() with position 0 can match only at the start, so it is a prefix test. The two
      // parents are allowed by exact name, and everything else must lie under a/b/target/.
      const bool allowed = rel == "a/" || rel == "a/b/" || rel.rfind("a/b/target/", 0) == 0;
      EXPECT_TRUE(allowed) << rel;
    }
    // The links that were made stay inside, and nothing was written
    // through one.
    const fs::path inside = fs::canonical(target);
    // The iterator does not descend into linked directories by default, so a link is seen as an
    // entry itself. Both canonical() above and this constructor throw when the path is missing, so
    // the target has to exist even when the first member was refused.
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      if (!entry.is_symlink()) continue;
      // weakly_canonical() accepts a path whose end does not exist, where canonical() would throw,
      // so a dangling link can be judged too.
      const fs::path resolved = fs::weakly_canonical(entry.path());
      // The slash is added before the prefix test so that a sibling such as target2 does not count
      // as inside. The base is canonical as well, since the temporary directory may itself be
      // reached through a link.
      EXPECT_TRUE(resolved == inside || resolved.string().rfind(inside.string() + "/", 0) == 0)
          << entry.path() << " -> " << resolved;
    }
    // Not every archive in the table holds this file. Where it exists, its text must be intact
    // after the refusal, which would show a later member having overwritten it.
    if (fs::exists(target / "first.txt")) {
      EXPECT_EQ(FileText(target / "first.txt"), "written before");
    }
  }
}

#if defined(_WIN32)
// Windows makes no links from an archive: a runtime image's links, the
// tools' own link members and a link that stays inside are all refused, and
// nothing is left beside what came before the link.
TEST_F(ArchiveTest, TarLinksAreRefusedOnWindows) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"pt_kinds_gnu.tar.gz",
       R"(tar member "legal/java.logging/LICENSE" is a link; links are not permitted)"},
      {"pt_kinds_pax.tar.xz",
       R"(tar member "legal/java.logging/LICENSE" is a link; links are not permitted)"},
      {"gt_symlink.tar.gz", R"(tar member "server/link.txt" is a link; links are not permitted)"},
      {"gt_hardlink.tar.gz", R"(tar member "server/hard.txt" is a link; links are not permitted)"},
      {"pt_symlink_inside.tar.gz", R"(tar member "link" is a link; links are not permitted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    // The format follows from the suffix: pt_kinds_pax.tar.xz gives "tar.xz", and the other rows
    // give "tar.gz".
    const std::string format = std::string(c.file).ends_with(".xz") ? "tar.xz" : "tar.gz";
    Error e = ExtractTar(Archive(c.file), format, t.Path() / "x");
    EXPECT_EQ(e.message(), c.error);
    // The listing starts at the parent of the target, so anything left beside x/ would fail here.
    for (const std::string& rel : Listing(t.Path())) EXPECT_EQ(rel.rfind("x/", 0), 0u) << rel;
  }
}
#else
// Links as runtime images hold them are made; a hard link shares its
// target's bytes; members of unknown types (also behind GNU long-name and
// pax headers) and contiguous files are skipped whole.
TEST_F(ArchiveTest, TarLinksAndUnknownKinds) {
  // Both archives must give the same tree, although they write their long names with different
  // header extensions.
  for (const char* file : {"pt_kinds_gnu.tar.gz", "pt_kinds_pax.tar.xz"}) {
    SCOPED_TRACE(file);
    TempDir t;
    const fs::path target = t.Path() / "x";
    const std::string format = std::string(file).ends_with(".xz") ? "tar.xz" : "tar.gz";
    Error e = ExtractTar(Archive(file), format, target);
    ASSERT_TRUE(e.ok()) << e.message();
    // The 120-character element is longer than the 100-byte name field of a tar header, so the
    // directory's name needs an extension header. That the file after.txt below it arrives shows
    // the long name was applied whole.
    const std::string deep = "deep/" + std::string(120, 'd');
    const std::vector<std::string> want = {"bin/",
                                           "bin/java",
                                           "bin/java-copy",
                                           "current",
                                           "deep/",
                                           deep + "/",
                                           deep + "/after.txt",
                                           "legal/",
                                           "legal/java.base/",
                                           "legal/java.base/LICENSE",
                                           "legal/java.logging/",
                                           "legal/java.logging/LICENSE"};
    // A skipped member that was created anyway would appear as an extra entry. "current" is listed
    // without a slash and with nothing below it, since it is a link to a directory.
    EXPECT_EQ(Listing(target), want);
    EXPECT_TRUE(fs::is_symlink(target / "legal/java.logging/LICENSE"));
    // The link text is kept as stored, not rewritten to a resolved path. From legal/java.logging
    // it leads to legal/java.base/LICENSE, which is inside the target, and the next check reads
    // the text through it.
    EXPECT_EQ(fs::read_symlink(target / "legal/java.logging/LICENSE"), "../java.base/LICENSE");
    EXPECT_EQ(FileText(target / "legal/java.logging/LICENSE"), "license text");
    EXPECT_EQ(fs::read_symlink(target / "current"), "legal/java.base");
    // A hard link is an ordinary name for the same file, so it must not look like a symbolic link,
    // and it shows the bytes and mode of bin/java.
    EXPECT_FALSE(fs::is_symlink(target / "bin/java-copy"));
    EXPECT_EQ(FileText(target / "bin/java-copy"), "#!/bin/sh\n");
    ExpectMode(target / "bin/java", 0755u);
    ExpectMode(target / "bin/java-copy", 0755u);
    EXPECT_EQ(FileText(target / deep / "after.txt"), "after");
  }
}

// The tools' own link members (GNU tar of a tree with a symbolic and a hard
// link) extract as links inside the target.
TEST_F(ArchiveTest, GnuTarLinks) {
  // The three archives go to separate subdirectories s, h and p, so the two server/ trees do not
  // overlay each other.
  TempDir t;
  ASSERT_TRUE(ExtractTar(Archive("gt_symlink.tar.gz"), "tar.gz", t.Path() / "s").ok());
  EXPECT_EQ(fs::read_symlink(t.Path() / "s/server/link.txt"), "readme.txt");
  EXPECT_EQ(FileText(t.Path() / "s/server/link.txt"), "read me\n");
  ASSERT_TRUE(ExtractTar(Archive("gt_hardlink.tar.gz"), "tar.gz", t.Path() / "h").ok());
  EXPECT_EQ(FileText(t.Path() / "h/server/hard.txt"), "read me\n");
  // A count of 2 shows that both names share one file; a copy with the same text would have a
  // count of 1.
  EXPECT_EQ(fs::hard_link_count(t.Path() / "h/server/hard.txt"), 2u);
  Error e = ExtractTar(Archive("pt_symlink_inside.tar.gz"), "tar.gz", t.Path() / "p");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(FileText(t.Path() / "p/link"), "written before");
}

#endif  // _WIN32

TEST_F(ArchiveTest, TarMemberKinds) {
  Error e = ExtractTar(Archive("pt_names.tar.gz"), "tar.gz", target_);
  ASSERT_TRUE(e.ok()) << e.message();
  const std::vector<std::string> want = {"abs",       "old-dir/", "old-style.txt", "setuid.bin",   "top/",
                                         "top/a.txt", "win/",     "win/sep.txt",   "zero-mode.txt"};
  // The comparison is exact, so a skipped kind leaves no entry of any sort, not even an empty
  // file.
  EXPECT_EQ(Listing(target_), want);  // no "fifo"
  EXPECT_EQ(FileText(target_ / "abs"), "rooted");
  ExpectMode(target_ / "top/a.txt", 0640u);
  ExpectMode(target_ / "top", 0755u);            // directories are always 0755
  ExpectMode(target_ / "zero-mode.txt", 0644u);  // no bits: 0644
  ExpectMode(target_ / "setuid.bin", 0755u);     // set-id bits dropped
  EXPECT_EQ(FileText(target_ / "old-style.txt"), "old");
  EXPECT_EQ(FileText(target_ / "win/sep.txt"), "backslash");
}

TEST_F(ArchiveTest, GnuTarFifoIsSkippedAndAbsoluteNameLandsInside) {
  Error e = ExtractTar(Archive("gt_fifo.tar.gz"), "tar.gz", target_);
  ASSERT_TRUE(e.ok()) << e.message();
  // symlink_status() does not follow links, so even a dangling link under this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "server/pipe")));
  // Skipping the FIFO does not stop the extraction or make it fail: its regular neighbour is still
  // there.
  EXPECT_TRUE(fs::is_regular_file(target_ / "server/readme.txt"));

  TempDir t;
  e = ExtractTar(Archive("gt_absolute.tar.gz"), "tar.gz", t.Path() / "x");
  ASSERT_TRUE(e.ok()) << e.message();
  // The member was stored under the full path of the fixture tree, so the fixtures must lie at the
  // same path as when the archive was built. relative_path() drops the root; without that, the /
  // operator below would discard the left side and yield the absolute path, pointing at the
  // fixture itself instead of the extracted copy.
  const fs::path stored = Archive("tree/server/readme.txt").relative_path();
  EXPECT_EQ(FileText(t.Path() / "x" / stored), "read me\n");
}

TEST_F(ArchiveTest, MemberCapBoundary) {
  struct Case {
    const char* file;
    const char* format;
    const char* error;  // nullptr: extracted
    const char* member;
  };
  // The cap is inclusive: a member of exactly 4096 bytes is extracted, and only a larger one is
  // refused. Both sides are checked for zip and for tar.
  const Case cases[] = {
      {"z_at_cap.zip", "zip", nullptr, "exact.bin"},
      {"z_over_cap.zip", "zip", R"(zip member "over.bin" exceeds the 4096-byte cap)", "over.bin"},
      {"pt_at_cap.tar.xz", "tar.xz", nullptr, "exact.bin"},
      {"pt_over_cap.tar.gz", "tar.gz", R"(tar member "over.bin" exceeds the 4096-byte cap)", "over.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    // The small cap is passed explicitly, which ExtractArchive does not allow, so the format is
    // dispatched here. The target is a directory that already exists.
    Error e = std::string(c.format) == "zip" ? ExtractZip(Archive(c.file), t.Path(), kSmallCap)
                                             : ExtractTar(Archive(c.file), c.format, t.Path(), kSmallCap);
    if (c.error == nullptr) {
      ASSERT_TRUE(e.ok()) << e.message();
      // The full size shows that the member at the cap was not cut short.
      EXPECT_EQ(fs::file_size(t.Path() / c.member), static_cast<uintmax_t>(kSmallCap));
    } else {
      EXPECT_EQ(e.message(), c.error);
      EXPECT_FALSE(fs::exists(t.Path() / c.member)) << "refused before any byte is written";
    }
  }
}

TEST_F(ArchiveTest, RealCapIsCheckedAgainstDeclaredSizes) {
  // Headers that claim 512 MiB + 1 are refused before anything is written.
  Error zip = ExtractZip(Archive("z_declared_over_real_cap.zip"), target_);
  // No cap is passed, so this is the default: 512 << 20 = 536870912. The refusal rests on the
  // declared size, so the fixture can stay far smaller than what it claims.
  EXPECT_EQ(zip.message(), R"(zip member "big.bin" exceeds the 536870912-byte cap)");
  EXPECT_FALSE(fs::exists(target_ / "big.bin"));
  Error tar = ExtractTar(Archive("pt_declared_over_real_cap.tar.gz"), "tar.gz", target_);
  EXPECT_EQ(tar.message(), R"(tar member "big.bin" exceeds the 536870912-byte cap)");
  EXPECT_FALSE(fs::exists(target_ / "big.bin"));
  // Exactly 512 MiB passes the cap (the member's lying data fails later, if at all).
  Error at = ExtractZip(Archive("z_declared_at_real_cap.zip"), target_);
  // Only the absence of the cap message is required; whether the extraction then succeeds or fails
  // for another reason is left open.
  EXPECT_EQ(at.message().find("exceeds"), std::string::npos) << at.message();
}

TEST_F(ArchiveTest, FormatWordsAndBrokenStreams) {
  struct Case {
    // The call is stored and run inside the loop, so a failure is reported under the row's
    // SCOPED_TRACE.
    std::function<Error()> run;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  const fs::path zip = Archive("iz_tree.zip");
  // Format words are matched exactly, so "ZIP" is refused like an unknown word. The word rows use
  // a valid zip archive, which leaves the word as the only cause of failure. The file rows
  // separate a missing file ("open ") from one whose content is wrong.
  const Case cases[] = {
      {[&] { return ExtractArchive(zip, "ZIP", target_); }, R"(unsupported archive_format "ZIP")"},
      {[&] { return ExtractArchive(zip, "tgz", target_); }, R"(unsupported archive_format "tgz")"},
      {[&] { return ExtractArchive(zip, "tar.bz2", target_); }, R"(unsupported archive_format "tar.bz2")"},
      {[&] { return ExtractTar(zip, "zip", target_); }, R"(unsupported tar format "zip")"},
      {[&] { return ExtractTar(Archive("not_gzip.tar.gz"), "tar.gz", target_); }, "gzip: invalid header"},
      {[&] { return ExtractTar(Archive("not_xz.tar.xz"), "tar.xz", target_); },
       "xz: invalid header magic bytes"},
      {[&] { return ExtractTar(Archive("gt_tree.tar.xz"), "tar.gz", target_); }, "gzip: invalid header"},
      {[&] { return ExtractTar(Archive("gzip_bad_method.tar.gz"), "tar.gz", target_); },
       "gzip: invalid header"},
      {[&] { return ExtractZip(Archive("not_a_zip.zip"), target_); }, "zip: *"},
      {[&] { return ExtractZip(Archive("missing.zip"), target_); }, "open *"},
      {[&] { return ExtractTar(Archive("missing.tar.gz"), "tar.gz", target_); }, "open *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Error e = c.run();
    ASSERT_FALSE(e.ok());
    if (c.error.ends_with("*")) {
      // The star is cut off and the rest must start the message: "zip: *" requires the prefix
      // "zip: ". The reason after it comes from the library or the system and is not pinned.
      EXPECT_EQ(e.message().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // All rows share target_, so one check after the loop covers them: the format word and the
  // header are refused before even the target directory is made.
  EXPECT_FALSE(fs::exists(target_)) << "no broken archive created anything";
}

// A good gzip stream that does not hold a tar archive is the tar reader's
// complaint, not the gzip reader's.
TEST_F(ArchiveTest, GzipPrefixOnlyForABadGzipHeader) {
  Error e = ExtractTar(Archive("gzip_not_tar.tar.gz"), "tar.gz", target_);
  ASSERT_FALSE(e.ok());
  // rfind() returns 0 only when the message starts with "gzip: ", so any other result passes. The
  // wording of the tar reader's error is left open.
  EXPECT_NE(e.message().rfind("gzip: ", 0), 0u) << e.message();
  EXPECT_FALSE(fs::exists(target_ / "gzip"));
}

TEST_F(ArchiveTest, ValidateZip) {
  EXPECT_TRUE(ValidateZip(Archive("iz_tree.zip")).ok());
  // An archive without members opens without error, so it gets its own message and not the "zip: "
  // prefix of an unreadable file.
  EXPECT_EQ(ValidateZip(Archive("z_empty.zip")).message(), "zip archive is empty");
  EXPECT_EQ(ValidateZip(Archive("not_a_zip.zip")).message().rfind("zip: ", 0), 0u);
  // The input is a sound archive of another kind, which must still be refused as not being a zip.
  EXPECT_EQ(ValidateZip(Archive("gt_tree.tar.gz")).message().rfind("zip: ", 0), 0u);
}

TEST_F(ArchiveTest, ZipReaderWalksInOrder) {
  auto zip = ZipReader::Open(Archive("z_names.zip"));
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  std::vector<std::string> names;
  for (;;) {
    auto more = zip->Next();
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (!*more) break;
    // The suffix folds is_dir into the name, so a single comparison checks order, names and the
    // directory flag: "dir/" becomes "dir/[d]".
    names.push_back(zip->member().name + (zip->member().is_dir ? "[d]" : ""));
    if (zip->member().name == "dir/b.txt") {
      // The member holds "bravo", so a limit of 2 gives "br" and is not an error. Three bytes stay
      // unread, and the following Next() must still reach sub/win.txt.
      auto two = zip->ReadAll(2);
      ASSERT_TRUE(two.ok());
      EXPECT_EQ(*two, "br");
    }
  }
  // The reader reports "/rooted.txt" with its slash; removing it is the work of extraction. The
  // order is that of the archive, not sorted: "adir/" comes after "/rooted.txt".
  const std::vector<std::string> want = {"a.txt",       "dir/[d]",  "dir/b.txt", "sub/win.txt",
                                         "/rooted.txt", "adir/[d]", "link"};
  EXPECT_EQ(names, want);
}

TEST_F(ArchiveTest, WriteZipEntryIsAllOrNothing) {
  // Neither server nor config exists yet, so the first write must create both.
  const fs::path dest = tmp_.Path() / "server" / "config" / "b.txt";
  // Leaves the reader on the named member, ready for WriteZipEntry, or returns false at the end or
  // on an error. It only moves forward, so each step below opens its own reader.
  auto seek = [&](ZipReader& z, const std::string& name) {
    for (;;) {
      auto more = z.Next();
      if (!more.ok() || !*more) return false;
      if (z.member().name == name) return true;
    }
  };
  auto zip = ZipReader::Open(Archive("z_names.zip"));
  ASSERT_TRUE(zip.ok());
  ASSERT_TRUE(seek(*zip, "dir/b.txt"));
  ASSERT_TRUE(WriteZipEntry(*zip, dest).ok());
  EXPECT_EQ(FileText(dest), "bravo");

  // Over the cap: refused, the earlier file untouched, no partial left.
  auto big = ZipReader::Open(Archive("z_over_cap.zip"));
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(seek(*big, "over.bin"));
  EXPECT_EQ(WriteZipEntry(*big, dest, kSmallCap).message(),
            R"(zip member "over.bin" exceeds the 4096-byte cap)");
  EXPECT_EQ(FileText(dest), "bravo");
  const std::vector<std::string> only = {"b.txt"};
  // The partial file is made beside the destination, so a leftover would appear in this listing.
  EXPECT_EQ(Listing(dest.parent_path()), only);

  // Declared size over the real cap: refused before the directory is made.
  auto lying = ZipReader::Open(Archive("z_declared_over_real_cap.zip"));
  ASSERT_TRUE(lying.ok());
  ASSERT_TRUE(seek(*lying, "big.bin"));
  const fs::path fresh = tmp_.Path() / "never" / "big.bin";
  // Uses the default cap, and the destination's directory does not exist, so the next check can
  // tell that the refusal came before any directory was made.
  EXPECT_EQ(WriteZipEntry(*lying, fresh).message(), R"(zip member "big.bin" exceeds the 536870912-byte cap)");
  EXPECT_FALSE(fs::exists(fresh.parent_path()));

  // At the cap it is written, replacing what was there.
  auto exact = ZipReader::Open(Archive("z_at_cap.zip"));
  ASSERT_TRUE(exact.ok());
  ASSERT_TRUE(seek(*exact, "exact.bin"));
  ASSERT_TRUE(WriteZipEntry(*exact, dest, kSmallCap).ok());
  // The 4096 new bytes replace the five of "bravo" completely, and the listing below shows that
  // the partial file was renamed, not left as a second file.
  EXPECT_EQ(FileText(dest), std::string(kSmallCap, 'e'));
  EXPECT_EQ(Listing(dest.parent_path()), only);
}

}  // namespace
}  // namespace hv::install
