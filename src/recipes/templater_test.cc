/*
 * Checks token substitution, the printing of defaults and the rendering of properties files
 * against exact expected text, down to the full wording of errors. Larger sets of inputs sit in
 * tables walked by one loop, with SCOPED_TRACE naming the row at fault. The last test closes the
 * circle: it writes a rendered file, lets a Java program load it, and compares what Java saw with
 * a separate UTF-16 reading of the same inputs. That test is built only outside Windows and skips
 * itself when PATH holds no java.
 */
#include "recipes/templater.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/file.h"
#include "recipespec/builtin.h"
#include "recipespec/recipespec.h"
#include "support/temp_dir.h"

namespace hv::recipes {
namespace {

using recipespec::ConfigField;
using recipespec::Scalar;

// Sets just the key and the default. Left out, the default is an empty Scalar, which DefaultText
// prints as "", so Field("none") renders as a bare "none=" line.
ConfigField Field(std::string key, Scalar def = {}) {
  ConfigField f;
  f.key = std::move(key);
  f.default_value = std::move(def);
  return f;
}

TEST(ExpandTest, SubstitutesAndRefuses) {
  // The value of b is itself a token, so ${b} giving the text ${a} and not 1 shows that there is a
  // single pass. The name x.y-z_0 uses each punctuation character a token name may hold.
  const Values values = {{"a", "1"}, {"b", "${a}"}, {"empty", ""}, {"x.y-z_0", "ok"}};
  struct Case {
    std::string text;
    std::string want;  // the result, or the error text
    bool ok;
  };
  // Expand first deletes the well-formed tokens, then looks for a leftover "${". In "$${a}{" the
  // deletion joins "$" and "{" into "${", so the text is refused although its one token would
  // resolve. Unknown names are sorted but not made unique, hence z twice in [y z z].
  const Case cases[] = {
      {"", "", true},
      {"plain $ text {a} $a", "plain $ text {a} $a", true},
      {"${a}${a}", "11", true},
      {"[${empty}]", "[]", true},
      {"${x.y-z_0}", "ok", true},
      // The result of a substitution is not scanned again.
      {"${b}", "${a}", true},
      {"Welcome ${player}",
       "write_config: unknown token(s) [player] (substitution-only: every ${Token} must resolve)", false},
      {"${z} ${a} ${y} ${z}",
       "write_config: unknown token(s) [y z z] (substitution-only: every ${Token} must resolve)", false},
      {"${a} ${",
       "write_config: malformed token syntax in \"${a} ${\" (substitution-only: tokens are ${Name})", false},
      {"${}", "write_config: malformed token syntax in \"${}\" (substitution-only: tokens are ${Name})",
       false},
      {"${bad name}",
       "write_config: malformed token syntax in \"${bad name}\" (substitution-only: tokens are ${Name})",
       false},
      // Malformed wins over unknown: nothing is looked up first.
      {"${nope} ${",
       "write_config: malformed token syntax in \"${nope} ${\" (substitution-only: tokens are ${Name})",
       false},
      // Taking the tokens out must not leave one behind either.
      {"$${a}{", "write_config: malformed token syntax in \"$${a}{\" (substitution-only: tokens are ${Name})",
       false},
      {"tab\t${",
       "write_config: malformed token syntax in \"tab\\t${\" (substitution-only: tokens are ${Name})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Expand(c.text, values);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      // The streamed *r is evaluated only if the assertion fails, which means a value exists, so
      // an error result is never dereferenced.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(DefaultTextTest, PrintsEachScalarKind) {
  EXPECT_EQ(DefaultText(Scalar()), "");
  EXPECT_EQ(DefaultText(Scalar(false)), "false");
  EXPECT_EQ(DefaultText(Scalar(true)), "true");
  EXPECT_EQ(DefaultText(Scalar(int64_t{10})), "10");
  EXPECT_EQ(DefaultText(Scalar(int64_t{-3})), "-3");
  EXPECT_EQ(DefaultText(Scalar(std::string())), "");
  EXPECT_EQ(DefaultText(Scalar(std::string("x y"))), "x y");
  EXPECT_EQ(DefaultText(Scalar(1.5)), "1.5");
  // The shortest text that reads back as the same double has no fraction here, so the real 2.0
  // prints just like the integer 2.
  EXPECT_EQ(DefaultText(Scalar(2.0)), "2");
}

TEST(RenderPropertiesTest, BuiltinTemplateWithNoValues) {
  for (const auto& [name, bytes] : recipespec::BuiltinRecipes()) {
    SCOPED_TRACE(name);
    auto recipe = recipespec::Parse(bytes);
    ASSERT_TRUE(recipe.ok()) << recipe.error().message();
    const auto& t = recipe->config_templates.at(0);
    // With no values given, each field falls back to its default, so this pins the defaults, their
    // order and their printing for all the built-in recipes with one expected text. A recipe that
    // changes a default needs an expectation of its own. level-seed keeps its line although its
    // default is empty.
    auto out = RenderProperties(t.path, t.format, t.fields, {});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out,
              "motd=A Halvorn server\n"
              "max-players=10\n"
              "white-list=false\n"
              "online-mode=true\n"
              "difficulty=normal\n"
              "level-seed=\n");
  }
}

TEST(RenderPropertiesTest, ValuesDefaultsAndTokens) {
  // motd has no given value, so the token inside its default is expanded. For max-players the
  // given "${cap}" wins over the default 10 and then expands to 20.
  const std::vector<ConfigField> fields = {Field("motd", std::string("A ${owner} server")),
                                           Field("max-players", int64_t{10}), Field("pvp", true),
                                           Field("level-seed", std::string("fallback")), Field("none")};
  const Values values = {{"owner", "Ana"},
                         {"level-seed", ""},
                         {"max-players", "${cap}"},
                         {"cap", "20"},
                         {"unused", "not written"}};
  auto out = RenderProperties("server.properties", "properties", fields, values);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // A key present with an empty value does not fall back to the default;
  // values that are not fields are only used by tokens.
  EXPECT_EQ(*out, "motd=A Ana server\nmax-players=20\npvp=true\nlevel-seed=\nnone=\n");

  // The fields alone decide which lines are written; without them even a filled map gives empty
  // text, not an error.
  EXPECT_EQ(*RenderProperties("p", "properties", {}, values), "");
}

TEST(RenderPropertiesTest, Failures) {
  auto bad_format = RenderProperties("a.toml", "toml", {Field("k")}, {});
  ASSERT_FALSE(bad_format.ok());
  EXPECT_EQ(bad_format.error().message(), "write_config: RenderProperties got format \"toml\"");
  // The format is compared exactly and before any field is looked at, so a capital P fails even
  // with an empty field list.
  EXPECT_FALSE(RenderProperties("a", "Properties", {}, {}).ok());

  // Field a renders without trouble before motd fails, yet the caller gets the error alone and no
  // partial text.
  auto unknown =
      RenderProperties("p", "properties", {Field("a"), Field("motd")}, {{"motd", "Welcome ${player}"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(
      unknown.error().message(),
      "field motd: write_config: unknown token(s) [player] (substitution-only: every ${Token} must resolve)");
  // The wrapper puts the field's name in front and keeps the first error as its cause, so both
  // texts can be read.
  EXPECT_EQ(unknown.error().cause().message(),
            "write_config: unknown token(s) [player] (substitution-only: every ${Token} must resolve)");

  // Defaults are expanded too.
  auto in_default = RenderProperties("p", "properties", {Field("k", std::string("${"))}, {});
  ASSERT_FALSE(in_default.ok());
  EXPECT_EQ(
      in_default.error().message(),
      "field k: write_config: malformed token syntax in \"${\" (substitution-only: tokens are ${Name})");
}

TEST(RenderPropertiesTest, Escaping) {
  struct Case {
    std::string key, value, line;
  };
  const Case cases[] = {
      {"motd", "A Halvorn server", "motd=A Halvorn server\n"},
      {"motd", " x=y", "motd=\\ x=y\n"},
      {"a b", "v", "a\\ b=v\n"},
      {"k", "  two", "k=\\  two\n"},
      {"k", "trailing ", "k=trailing \n"},
      {"k!#:=", "v!#:=", "k\\!\\#\\:\\==v!#:=\n"},
      {"back\\slash", "C:\\dir\\", "back\\\\slash=C:\\\\dir\\\\\n"},
      {"t\tn\nf\fr\r", "t\tn\nf\fr\r", "t\\tn\\nf\\fr\\r=t\\tn\\nf\\fr\\r\n"},
      {"k", "\t lead", "k=\\t lead\n"},
      {"é", "é", "\\u00E9=\\u00E9\n"},
      {"k", "\xF0\x9F\x98\x80", "k=\\uD83D\\uDE00\n"},
      {"k", "\x01\x7F", "k=\\u0001\\u007F\n"},
      {"k", "\xC3", "k=\\uFFFD\n"},
      {"k",
       "a\xFF"
       "b",
       "k=a\\uFFFDb\n"},
      {"k", "\xE2\x82", "k=\\uFFFD\\uFFFD\n"},
      {"k", "\xED\xA0\x80", "k=\\uFFFD\\uFFFD\\uFFFD\n"},  // an encoded surrogate is not a character
      {"k", "~ok", "k=~ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Values pass through Expand before they are escaped, so a row whose value held "${" would
    // test tokens instead of escaping.
    auto out = RenderProperties("p", "properties", {Field(c.key)}, {{c.key, c.value}});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.line);
  }
}

#if !defined(_WIN32)
// Java here is a Linux program (and the pipe to it POSIX's popen).
// --- java.util.Properties reads back every key and value --------------------

bool JavaOnPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries are skipped; access with X_OK asks whether this process may execute the
    // candidate.
    if (!dir.empty() && ::access((std::filesystem::path(dir) / "java").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The UTF-16 code units a Java string holds for `s`, as hex, with invalid
// UTF-8 read as U+FFFD (what the renderer writes for it).
std::string Utf16Hex(const std::string& s) {
  // The leading dot keeps an empty string visible: without it, the line for an empty value would
  // have nothing after the space. The Java program starts its hex text the same way.
  std::string out = ".";
  for (size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The fallback for a byte that no branch accepts, such as 0xFF: one U+FFFD, then on to the
    // next byte.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size() && b0 >= 0xC2) {
      // The masks strip the UTF-8 marker bits: for é, bytes C3 A9, it is (0x03 << 6) | 0x29 =
      // 0xE9. Continuation bytes are masked and not checked, so new table entries should hold
      // either complete sequences or bytes like 0xFF that start none.
      cp = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    } else if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F),
      len = 4;
    }
    i += len;
    if (cp > 0xFFFF) {
      out += fmt::format("{:04x}{:04x}", 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += fmt::format("{:04x}", static_cast<uint32_t>(cp));
    }
  }
  return out;
}

constexpr const char* kJavaReader = R"(import java.io.FileInputStream;
import java.io.InputStream;
import java.util.Properties;
import java.util.TreeSet;

public class ReadProperties {
  public static void main(String[] args) throws Exception {
    Properties p = new Properties();
    try (InputStream in = new FileInputStream(args[0])) {
      p.load(in);
    }
    StringBuilder out = new StringBuilder();
    for (String k : new TreeSet<>(p.stringPropertyNames())) {
      out.append(hex(k)).append(' ').append(hex(p.getProperty(k))).append('\n');
    }
    System.out.print(out);
  }

  static String hex(String s) {
    StringBuilder b = new StringBuilder(".");
    for (char c : s.toCharArray()) b.append(String.format("%04x", (int) c));
    return b.toString();
  }
}
)";

TEST(RenderPropertiesTest, JavaReadsBackEveryKeyAndValue) {
  if (!JavaOnPath()) GTEST_SKIP() << "java is not on PATH";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"motd", "A Halvorn server"},
      {"a b", " leading space"},
      {" lead", "  two leading"},
      {"k=eq", "v=eq"},
      {"k:colon", ":starts with colon"},
      {"#hash", "#not a comment"},
      {"!bang", "!not a comment"},
      {"back\\slash", "C:\\dir\\"},
      {"tab\tkey", "tab\tvalue"},
      {"lf\nkey", "line1\nline2"},
      {"cr\rff\f", "cr\rff\f"},
      {"é", "café é"},
      {"😀key", "smile 😀 U+1F600"},
      {"ctrl", "\x01\x7F"},
      {"empty", ""},
      {"trailing", "space at end "},
      {"sep", "=starts with equals"},
      {"bad",
       "a\xFF"
       "b"},
      {"dollar", "$5 {x} $"},
  };
  // The fields carry no defaults, so whatever Java reads must have come through the values map.
  // Keys must stay distinct, since a repeated one would overwrite the earlier value.
  std::vector<ConfigField> fields;
  Values values;
  for (const auto& [k, v] : entries) {
    fields.push_back(Field(k));
    values[k] = v;
  }
  auto rendered = RenderProperties("t.properties", "properties", fields, values);
  ASSERT_TRUE(rendered.ok()) << rendered.error().message();

  const hv::testing::TempDir dir("recipes-props");
  ASSERT_FALSE(AtomicWrite(dir / "t.properties", *rendered));
  ASSERT_FALSE(AtomicWrite(dir / "ReadProperties.java", kJavaReader));
  // Given a .java file, the java launcher compiles it in memory and runs it, so no separate javac
  // step is needed. The single quotes keep spaces in the temporary path from splitting the
  // arguments.
  const std::string cmd =
      fmt::format("java '{}' '{}'", (dir / "ReadProperties.java").string(), (dir / "t.properties").string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  // The pipe is read to its end before pclose waits for the child; a child blocked on a full pipe
  // would never exit.
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  ASSERT_EQ(status, 0) << output;

  std::map<std::string, std::string> got;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    // Hex text has no spaces, so the first space is the separator; a line without one is not the
    // reader's output.
    ASSERT_NE(space, std::string::npos) << line;
    got[line.substr(0, space)] = line.substr(space + 1);
  }
  std::map<std::string, std::string> want;
  // Built from the original entries and not from the rendered text, so an escaping mistake cannot
  // cancel itself out. The entry holding 0xFF is expected as .0061fffd0062.
  for (const auto& [k, v] : entries) want[Utf16Hex(k)] = Utf16Hex(v);
  EXPECT_EQ(got, want) << *rendered;
}
#endif

}  // namespace
}  // namespace hv::recipes
