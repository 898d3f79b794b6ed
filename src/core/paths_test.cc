/*
 * Table tests of the path rules: each row pairs a name from outside with either the path it must
 * become under kRoot or the exact error text. Each loop runs the function under test on its rows
 * and labels a failure with the input, so a broken row names itself. An exact match on messages
 * pins the quoting too, which differs between the functions. CleanSlashPath has no error case, and
 * its table holds only inputs and outputs.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

namespace fs = std::filesystem;

// No test creates this directory; the expectations concern only the path that is built.
const fs::path kRoot = fs::path("/srv") / "server";

// The messages show the name with its backslashes turned but not yet cleaned: "a\..\..\x" is
// reported as "a/../../x", not as "../x". A name that cancels out, such as "a\..", is refused as
// well, because the result has to be a file below the root.
TEST(SecureJoin, Table) {
  struct Case {
    const char* rel;
    const char* want;  // relative to kRoot, "/"-separated; nullptr when refused
    // Read only in rows where `want` is nullptr, so accepted rows leave it null.
    const char* error;
  };
  const Case cases[] = {
      {"", nullptr, "path discipline: empty path"},
      {"/x", nullptr, R"(path discipline: "/x" must be relative to the server directory)"},
      {"\\x", nullptr, R"(path discipline: "/x" must be relative to the server directory)"},
      {"C:\\x", nullptr, R"(path discipline: "C:/x" must be relative to the server directory)"},
      {"C:x", nullptr, R"(path discipline: "C:x" must be relative to the server directory)"},
      {"\\\\host\\share\\x", nullptr,
       R"(path discipline: "//host/share/x" must be relative to the server directory)"},
      {"..", nullptr, R"(path discipline: ".." escapes the server directory)"},
      {"a/../../x", nullptr, R"(path discipline: "a/../../x" escapes the server directory)"},
      {"a\\..\\..\\x", nullptr, R"(path discipline: "a/../../x" escapes the server directory)"},
      {".", nullptr, R"(path discipline: "." names the server directory, not a file)"},
      {"a\\..", nullptr, R"(path discipline: "a/.." names the server directory, not a file)"},
      {"a/../b", "b", nullptr},
      {"mods\\x.jar", "mods/x.jar", nullptr},
      {"mods//./y.jar", "mods/y.jar", nullptr},
      {"config/a/../../server.properties", "server.properties", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = SecureJoin(kRoot, c.rel);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the assertion fails, that is when a value is
      // held; reading it from an error Result would abort. ASSERT also leaves the test at the
      // first bad row, so the error is not read from a success.
      ASSERT_FALSE(got.ok()) << got->string();
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // make_preferred turns the table's slashes into the native separator, so one table serves
      // both platforms.
      EXPECT_EQ(*got, kRoot / fs::path(c.want).make_preferred());
    }
  }
}

// Here the message quotes the name as it was written, unlike SecureJoin: backslashes stay, and
// quoting doubles them. The expected texts are raw strings, so "\\" in them really is two
// characters.
TEST(SecureSubdir, Table) {
  struct Case {
    const char* name;
    const char* want;
    const char* error;
  };
  const Case cases[] = {
      {"server", "server", nullptr},
      {"a/b\\c", "a/b/c", nullptr},
      {"a/../b", "b", nullptr},
      {"../x", nullptr, R"(subdir "../x" escapes the archive)"},
      {"a\\..\\..", nullptr, R"(subdir "a\\..\\.." escapes the archive)"},
      {"/x", nullptr, R"(subdir "/x" must be relative)"},
      {"\\x", nullptr, R"(subdir "\\x" must be relative)"},
      {"C:\\x", nullptr, R"(subdir "C:\\x" must be relative)"},
      {"C:x", nullptr, R"(subdir "C:x" must be relative)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SecureSubdir(kRoot, c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << got->string();
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, kRoot / fs::path(c.want).make_preferred());
    }
  }
}

// A leading separator decides what happens to "..". "/../etc/passwd" is rooted, so ".." stops
// there and the member lands at etc/passwd under the target; "a/../../etc" is relative, uses up
// "a" and then climbs one level too far, so it is refused.
TEST(MemberPath, WindowsRulesOnEveryPlatform) {
  struct Case {
    const char* name;
    const char* want;
    const char* error;
  };
  const Case cases[] = {
      {"dir/file.txt", "dir/file.txt", nullptr},
      {"dir\\file.txt", "dir/file.txt", nullptr},
      {"/abs", "abs", nullptr},  // rooted without a drive: under the target
      {"\\abs\\x", "abs/x", nullptr},
      {"/../etc/passwd", "etc/passwd", nullptr},  // ".." stops at the root
      {"./a/./b/", "a/b", nullptr},
      {"a/../../etc", nullptr, R"(tar member "a/../../etc" escapes the target dir)"},
      {"..", nullptr, R"(tar member ".." escapes the target dir)"},
      {"a\\..\\..\\x", nullptr, R"(tar member "a\\..\\..\\x" escapes the target dir)"},
      {"C:\\x", nullptr, R"(tar member "C:\\x" has an absolute path)"},
      {"c:x", nullptr, R"(tar member "c:x" has an absolute path)"},
      {"\\\\host\\share\\x", nullptr, R"(tar member "\\\\host\\share\\x" has an absolute path)"},
      {"//host/share/x", nullptr, R"(tar member "//host/share/x" has an absolute path)"},
      {"\\\\?\\C:\\x", nullptr, R"(tar member "\\\\?\\C:\\x" has an absolute path)"},
      {"\\??\\C:\\x", nullptr, R"(tar member "\\??\\C:\\x" has an absolute path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind only supplies the first word of the expected errors in this table.
    auto got = MemberPath(kRoot, c.name, "tar");
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << got->string();
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, kRoot / fs::path(c.want).make_preferred());
    }
  }
}

// A ".." removes the segment before it if there is one: in "a/../../b" the first cancels "a", the
// second has nothing left to cancel and stays, giving "../b". In a rooted path the surplus ".." is
// dropped instead, so "/../a" gives "/a".
TEST(CleanSlashPath, LikeGoPathClean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},       {".", "."},          {"a/b/", "a/b"},     {"a//b", "a/b"},       {"a/./b", "a/b"},
      {"a/../b", "b"}, {"a/..", "."},       {"../a", "../a"},    {"a/../../b", "../b"}, {"/..", "/"},
      {"/../a", "/a"}, {"/a/b/../..", "/"}, {"..//..", "../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanSlashPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace hv
