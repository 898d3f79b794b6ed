/*
 * Checks version parsing and ordering, manifest decoding and validation, and the two URL
 * predicates, largely through tables of input and expected result. Version texts go through
 * ParseSemver, and its results through Canonical and CompareSemver; a separate table is also
 * judged by npm's semver under Node, where that is installed. Most manifest cases start from
 * ValidRelease, change one field, wrap the release with Doc and hand the text to ParseManifest.
 * Refusals compare whole messages in nearly every case, so a changed wording or a changed order of
 * checks fails here too.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace hv::update {
namespace {

// Passes the digest check by its form alone, 64 characters that are all lower-case hex digits. No
// package is hashed in these tests.
const std::string kDigest(64, 'a');

// --- Versions --------------------------------------------------------------

TEST(ParseSemver, AcceptedForms) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Only the first hyphen after the numbers opens the pre-release: "1.0.0--" has the single
  // identifier "-", and "x-y" stays one identifier. A hyphen after the "+" belongs to the build
  // metadata, so "1.0.0-rc.1+build-7.x" still has just "rc" and "1".
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.2.3+build.5", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"10.20.30", "10.20.30"},
      {"1.0.0-rc.1+build-7.x", "1.0.0-rc.1"},
      {"1.0.0-alpha.01", "1.0.0-alpha.01"},  // pre-release identifiers keep leading zeros
      {"1.0.0--", "1.0.0--"},
      {"1.0.0-x-y.Z9", "1.0.0-x-y.Z9"},
      {"v0.1.0-beta.2", "0.1.0-beta.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseSemver(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->Canonical(), c.canonical);
  }
  // Canonical joins the parts again and could hide a wrong split, so the fields are read one by
  // one here. The pre-release "1" stays a string; only the three core parts become numbers.
  auto v = ParseSemver("v12.0.7-rc.1.x");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 12u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 7u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1", "x"}));
}

TEST(ParseSemver, RefusedForms) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The message names the first fault met from the left. "1.0.0+/../../x" splits at its dots into
  // "/", "" and so on, and the bad "/" is reported before the empty identifier; in "1.0.0-..\x"
  // the empty one comes first. The twenty nines exceed the largest uint64_t, about 1.8e19, and
  // must be refused, not wrapped. Quoting doubles a backslash but leaves the é as it is.
  const std::vector<Case> cases = {
      {"1.2", R"(invalid semver "1.2" (want MAJOR.MINOR.PATCH))"},
      {"1.2.3.4", R"(invalid semver "1.2.3.4" (want MAJOR.MINOR.PATCH))"},
      {"", R"(invalid semver "" (want MAJOR.MINOR.PATCH))"},
      {"01.2.3", R"(invalid semver "01.2.3" (bad number "01"))"},
      {"1.02.3", R"(invalid semver "1.02.3" (bad number "02"))"},
      {"1..3", R"(invalid semver "1..3" (bad number ""))"},
      {"vv1.2.3", R"(invalid semver "vv1.2.3" (bad number "v1"))"},
      {" 1.2.3", R"(invalid semver " 1.2.3" (bad number " 1"))"},
      {"1.2.x", R"(invalid semver "1.2.x" (bad number "x"))"},
      {"1.2.99999999999999999999",
       R"(invalid semver "1.2.99999999999999999999" (bad number "99999999999999999999"))"},
      {"1.2.3-", R"(invalid semver "1.2.3-" (empty prerelease identifier))"},
      {"1.2.3-rc..1", R"(invalid semver "1.2.3-rc..1" (empty prerelease identifier))"},
      {"1.2.3-rc.", R"(invalid semver "1.2.3-rc." (empty prerelease identifier))"},
      // Identifiers are [0-9A-Za-z-] only: a version can never carry a path.
      {"1.0.0-a/b", R"(invalid semver "1.0.0-a/b" (bad prerelease identifier "a/b"))"},
      {"1.0.0-..\\x", R"(invalid semver "1.0.0-..\\x" (empty prerelease identifier))"},
      {"1.0.0-x.é", "invalid semver \"1.0.0-x.é\" (bad prerelease identifier \"é\")"},
      {"1.0.0+/../../x", R"(invalid semver "1.0.0+/../../x" (bad build identifier "/"))"},
      {"1.0.0+", R"(invalid semver "1.0.0+" (empty build identifier))"},
      {"1.0.0+a..b", R"(invalid semver "1.0.0+a..b" (empty build identifier))"},
      {"1.0.0+a+b", R"(invalid semver "1.0.0+a+b" (bad build identifier "a+b"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseSemver(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when v does hold a
    // version, so the dereference is valid there. It shows what the bad input was taken for.
    ASSERT_FALSE(v.ok()) << v->Canonical();
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(CompareSemver, PrecedenceChain) {
  // Semantic versioning's own example chain, then the core numbers.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.1.0",       "2.0.0",         "10.0.0"};
  std::vector<Semver> parsed;
  // Each entry is dereferenced without a check, so texts added to the chain must be valid
  // versions, and must stand in strictly ascending order for the index comparison below.
  for (const auto& t : chain) parsed.push_back(*ParseSemver(t));
  // Every pair is compared in both directions and each version with itself, so a comparison that
  // is right one way round but not the other is caught. "beta.2" before "beta.11" and "2.0.0"
  // before "10.0.0" hold only if numbers compare by value; as text, both would be reversed.
  for (size_t i = 0; i < parsed.size(); ++i) {
    for (size_t j = 0; j < parsed.size(); ++j) {
      SCOPED_TRACE(chain[i] + " vs " + chain[j]);
      EXPECT_EQ(CompareSemver(parsed[i], parsed[j]), i < j ? -1 : (i > j ? 1 : 0));
    }
  }
}

TEST(CompareSemver, EqualForms) {
  const std::vector<std::pair<std::string, std::string>> equal = {
      {"v1.2.3", "1.2.3"},
      {"1.2.3+a", "1.2.3+b"},
      {"1.0.0-rc.01", "1.0.0-rc.1"},  // numeric identifiers compare by value
      {"1.0.0-00", "1.0.0-0"},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_EQ(CompareSemver(*ParseSemver(a), *ParseSemver(b)), 0);
  }
  // Numeric below alphanumeric; numbers longer than any integer type still
  // compare by value.
  EXPECT_EQ(CompareSemver(*ParseSemver("1.0.0-999"), *ParseSemver("1.0.0-a")), -1);
  // Twenty nines against a one with twenty zeros: neither fits in 64 bits, and comparing them as
  // text would put the second first because "1" sorts before "9". The expected -1 needs the
  // lengths, 20 and 21 digits, to count.
  EXPECT_EQ(
      CompareSemver(*ParseSemver("1.0.0-99999999999999999999"), *ParseSemver("1.0.0-100000000000000000000")),
      -1);
  // "B" is byte 0x42 and "a" is 0x61, so the upper-case letter comes first. Ignoring letter case
  // would turn the result round.
  EXPECT_EQ(CompareSemver(*ParseSemver("1.0.0-B"), *ParseSemver("1.0.0-a")), -1);  // byte order
}

#if !defined(_WIN32)
// Node here is a Linux program, which a Windows program cannot start.
// The order and the syntax checked against an independent implementation:
// npm's semver package, run by Node over the same table. (Deliberate
// differences stay out of the table: pre-release identifiers with leading
// zeros, which this parser allows, and surrounding spaces, which npm trims.)
TEST(CompareSemver, AgreesWithNpmSemver) {
  // A missing variable fails the test, since without it the package cannot be looked for, while a
  // missing package only skips it.
  const char* src = std::getenv("HV_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "HV_SOURCE_DIR is not set";
  const std::filesystem::path semver = std::filesystem::path(src) / "tests/node/node_modules/semver";
  if (!std::filesystem::exists(semver))
    GTEST_SKIP() << "tests/node/node_modules is absent (npm ci --prefix tests/node)";

  // Entries here must be valid to both parsers, and those in the next list invalid to both. The
  // checks below tell the two lists apart by position alone.
  const std::vector<std::string> valid = {
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "v1.0.0",
      "1.0.0+build.5",
      "1.0.0-rc.1+build.1",
      "1.0.0-0",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-a",
      "1.0.0-A",
      "1.0.0-Z",
      "1.0.0-a-b",
      "1.0.0--",
      "1.0.0---1",
      "1.0.0-0a",
      "1.0.0-a0",
      "1.0.0-1.2",
      "1.0.0-1.2.3",
      "1.0.0-1.2.3.4",
      "1.0.0-alpha.-1",
      "1.0.0-x.7.z.92",
      "1.0.0-rc.1-x",
      "0.0.0",
      "0.0.0-0",
      "10.20.30",
      "1.2.3-4294967296",
      "1.0.0-alpha.beta.1",
      "999.999.999",
      "1.0.0-beta+exp.sha.5114f85",
  };
  const std::vector<std::string> invalid = {
      "1.2",     "1.2.3.4",    "01.2.3",      "1.02.3",    "1.2.03", "1.2.3-",     "1.2.3-rc..1",
      "1.0.0+",  "1.0.0+a..b", "1.0.0+/../x", "1.0.0-a/b", "a.b.c",  "1.2.3-rc.",  "",
      "vv1.2.3", "1.2.x",      "1.0.0-é",     "1.0.0+a+b", "-1.0.0", "1.0.0-rc_1",
  };
  // A vector of strings becomes a JSON array, and the invalid texts are appended after the valid
  // ones. An index below valid.size() therefore means a valid version, in this array as well as in
  // both of npm's results.
  nlohmann::json all = valid;
  for (const auto& v : invalid) all.push_back(v);
  // With node -e there is no script path, so process.argv[1] is already the first extra argument:
  // the package's directory, then the versions as JSON. semver.valid gives null for a text it
  // refuses, and semver.compare throws on one, so pairs with an invalid side get null instead of
  // ending the script.
  const std::string script = R"(
    const semver = require(process.argv[1]);
    const versions = JSON.parse(process.argv[2]);
    const ok = versions.map(v => semver.valid(v) !== null);
    const cmp = versions.map((a, i) => versions.map((b, j) => ok[i] && ok[j] ? semver.compare(a, b) : null));
    console.log(JSON.stringify({ok, cmp}));
  )";
  // env finds node on the PATH. If it cannot, it exits with a non-zero status, and the assertion
  // below fails the test instead of skipping it.
  auto run = testing::Run({"/usr/bin/env", "node", "-e", script, semver.string(), all.dump()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto npm = nlohmann::json::parse(run.out);

  // The results are kept with their errors, in the order of the array, so that refusals can be
  // compared with npm's as well as successes.
  std::vector<Result<Semver>> ours;
  for (const auto& v : all) ours.push_back(ParseSemver(v.get<std::string>()));
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].get<std::string>());
    // The first check compares with npm, the second with the list the text was put in. The second
    // is needed too: a text in the wrong list would pass the first whenever both parsers agree on
    // it.
    EXPECT_EQ(ours[i].ok(), npm["ok"][i].get<bool>()) << (ours[i].ok() ? "" : ours[i].error().message());
    EXPECT_EQ(ours[i].ok(), i < valid.size());
  }
  // Only the first valid.size() rows and columns are read. The cells beyond them involve an
  // invalid version and hold null, which get<int> would throw on.
  for (size_t i = 0; i < valid.size(); ++i) {
    for (size_t j = 0; j < valid.size(); ++j) {
      SCOPED_TRACE(valid[i] + " vs " + valid[j]);
      EXPECT_EQ(CompareSemver(*ours[i], *ours[j]), npm["cmp"][i][j].get<int>());
    }
  }
}
#endif

// --- The manifest ----------------------------------------------------------

nlohmann::json ValidRelease() {
  // Sets every field, the optional ones too, so that a reader that drops one is noticed. The
  // values must agree with each other: min_version may not be above version, so a test that lowers
  // the version below 1.0.0 gets a different error. The nested braces become a JSON object because
  // each inner list is a pair that starts with a string.
  return {{"version", "1.2.0"},
          {"sha256", kDigest},
          {"url", "https://dl.example.com/hv-agent-1.2.0.deb"},
          {"size", 1234},
          {"rollout_pct", 50},
          {"min_version", "1.0.0"},
          {"blocked_versions", {"1.1.1"}},
          {"notes_url", "https://example.com/notes"}};
}

std::string Doc(const nlohmann::json& release, const std::string& channel = "stable") {
  // The channel name is the key of a one-entry object, so a test can pass a name that the manifest
  // must refuse.
  nlohmann::json doc = {{"schema_version", 1}, {"channels", {{channel, release}}}, {"sig", "c2ln"}};
  return doc.dump();
}

TEST(ParseManifest, ReadsEveryField) {
  auto m = ParseManifest(Doc(ValidRelease()));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->schema_version, 1);
  EXPECT_EQ(m->sig, "c2ln");
  // Asserted before the at() below, which would throw on a missing key and end the test without
  // this clearer failure.
  ASSERT_EQ(m->channels.count("stable"), 1u);
  const Release& r = m->channels.at("stable");
  EXPECT_EQ(r.version, "1.2.0");
  EXPECT_EQ(r.sha256, kDigest);
  EXPECT_EQ(r.url, "https://dl.example.com/hv-agent-1.2.0.deb");
  EXPECT_EQ(r.size, 1234);
  EXPECT_EQ(r.rollout_pct, 50);
  EXPECT_EQ(r.min_version, "1.0.0");
  EXPECT_EQ(r.blocked_versions, std::vector<std::string>{"1.1.1"});
  EXPECT_EQ(r.notes_url, "https://example.com/notes");
}

TEST(ParseManifest, LenientDecoding) {
  const std::string doc = Doc(ValidRelease());
  // A byte order mark is skipped.
  auto with_bom = ParseManifest("\xEF\xBB\xBF" + doc);
  ASSERT_TRUE(with_bom.ok()) << with_bom.error().message();
  EXPECT_EQ(with_bom->channels.at("stable").version, "1.2.0");

  // Keys match without regard to case; unknown keys are ignored; null
  // leaves a field at its zero value; a later duplicate wins.
  const std::string mixed = R"({
    "Schema_Version": 1, "extra": {"x": [1, 2]},
    "CHANNELS": {"beta": {
      "Version": "2.0.0-beta.1", "SHA256": ")" +
                            kDigest + R"(", "Url": "https://h/x.deb",
      "Rollout_Pct": 10, "rollout_pct": 20, "Notes_URL": null, "Size": null, "whatever": true}}})";
  auto m = ParseManifest(mixed);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const Release& r = m->channels.at("beta");
  EXPECT_EQ(r.version, "2.0.0-beta.1");
  // "Rollout_Pct" and "rollout_pct" name the same field, so the later 20 replaces the 10.
  EXPECT_EQ(r.rollout_pct, 20);
  // A null size ends up as 0, which is also what a missing one gives and stands for an unknown
  // size.
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.notes_url, "");
  // Channel names are map keys: matched exactly.
  EXPECT_EQ(ParseManifest(Doc(ValidRelease(), "Stable")).error().message(),
            R"(update: unknown channel "Stable")");
}

TEST(ParseManifest, Refusals) {
  // Builds a document whose release differs from the valid one in a single key. A null value
  // removes the key instead of storing a JSON null, so passing nullptr for the version tests a
  // missing one, which validation then sees as "".
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json r = ValidRelease();
    if (value.is_null()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
    return Doc(r);
  };
  struct Case {
    std::string name;
    std::string doc;
    std::string message;
  };
  // An empty message means that only the start of the error is checked. Several cases fix which
  // check comes first: "float" has no channels either but fails while decoding, before validation,
  // and "bad blocked" holds two bad entries, of which the earlier, "01.0.0", is named. The channel
  // in a message is the one that Doc fills in by default, stable.
  const std::vector<Case> cases = {
      {"schema 2", R"({"schema_version": 2, "channels": {}})",
       "update: unsupported schema_version 2 (want 1)"},
      {"schema missing", R"({"channels": {}})", "update: unsupported schema_version 0 (want 1)"},
      {"channels missing", R"({"schema_version": 1})", "update: manifest has no channels"},
      {"channels null", R"({"schema_version": 1, "channels": null})", "update: manifest has no channels"},
      {"channels empty", R"({"schema_version": 1, "channels": {}})", "update: manifest has no channels"},
      {"unknown channel", Doc(ValidRelease(), "nightly"), R"(update: unknown channel "nightly")"},
      {"bad version", with("version", "1.2"),
       R"(update: channel stable: version: invalid semver "1.2" (want MAJOR.MINOR.PATCH))"},
      {"missing version", with("version", nullptr),
       R"(update: channel stable: version: invalid semver "" (want MAJOR.MINOR.PATCH))"},
      {"path in version", with("version", "1.0.0+/../../x"),
       R"(update: channel stable: version: invalid semver "1.0.0+/../../x" (bad build identifier "/"))"},
      {"upper-case digest", with("sha256", std::string(64, 'A')),
       "update: channel stable: sha256: want 64 lowercase hex chars, got \"" + std::string(64, 'A') + "\""},
      {"short digest", with("sha256", "abc"),
       R"(update: channel stable: sha256: want 64 lowercase hex chars, got "abc")"},
      {"http url", with("url", "http://dl.example.com/x.deb"),
       R"(update: channel stable: url: want absolute https URL, got "http://dl.example.com/x.deb")"},
      {"https without host", with("url", "https:///x.deb"),
       R"(update: channel stable: url: want absolute https URL, got "https:///x.deb")"},
      {"relative url", with("url", "/x.deb"),
       R"(update: channel stable: url: want absolute https URL, got "/x.deb")"},
      {"negative size", with("size", -1), "update: channel stable: size: negative (-1)"},
      {"rollout 101", with("rollout_pct", 101), "update: channel stable: rollout_pct: want 0..100, got 101"},
      {"rollout -1", with("rollout_pct", -1), "update: channel stable: rollout_pct: want 0..100, got -1"},
      {"bad min_version", with("min_version", "x"),
       R"(update: channel stable: min_version: invalid semver "x" (want MAJOR.MINOR.PATCH))"},
      {"min_version newer", with("min_version", "1.3.0"),
       "update: channel stable: min_version 1.3.0 is newer than offered version 1.2.0"},
      {"bad blocked", with("blocked_versions", {"1.0.0", "01.0.0", "x"}),
       R"(update: channel stable: blocked_versions "01.0.0": invalid semver "01.0.0" (bad number "01"))"},
      {"not JSON", "{", ""},
      {"trailing data", Doc(ValidRelease()) + "x", ""},
      {"wrong type", with("rollout_pct", "50"),
       "update: bad manifest JSON: json: cannot unmarshal string into field rollout_pct of type integer"},
      {"float", R"({"schema_version": 1.5})",
       "update: bad manifest JSON: json: cannot unmarshal number 1.5 into field schema_version of type "
       "integer"},
      {"array", "[]",
       "update: bad manifest JSON: json: cannot unmarshal array into field manifest of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseManifest(c.doc);
    ASSERT_FALSE(m.ok());
    if (c.message.empty()) {
      // rfind with position 0 can match only at the very start, so this tests for the prefix. The
      // cause after it is left open for texts that do not parse as JSON.
      EXPECT_EQ(m.error().message().rfind("update: bad manifest JSON: ", 0), 0u) << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.message);
    }
  }
}

TEST(ParseManifest, EdgesThatPass) {
  nlohmann::json r = ValidRelease();
  r["min_version"] = "1.2.0";  // equal to the offered version
  // Zero is the lowest size that passes, as -1 is refused above. The rollout is tried at both ends
  // of its range, 0 in this document and 100 in the next.
  r["size"] = 0;
  r["rollout_pct"] = 0;
  r["url"] = "HTTPS://dl.example.com/x.deb";  // the scheme compares lower-cased
  r.erase("blocked_versions");
  r.erase("notes_url");
  EXPECT_TRUE(ParseManifest(Doc(r)).ok());
  // r still carries the earlier changes, so the second document also lacks the two erased fields
  // and differs from the first only in the rollout and the URL.
  r["rollout_pct"] = 100;
  r["url"] = "http://127.0.0.1:8080/x.deb";  // development: http to loopback
  EXPECT_TRUE(ParseManifest(Doc(r)).ok());
}

TEST(ValidChannel, Names) {
  EXPECT_TRUE(ValidChannel("stable"));
  EXPECT_TRUE(ValidChannel("beta"));
  EXPECT_TRUE(ValidChannel("canary"));
  EXPECT_FALSE(ValidChannel("nightly"));
  // Channel names are matched with their letter case, unlike the manifest's key names.
  EXPECT_FALSE(ValidChannel("Stable"));
  EXPECT_FALSE(ValidChannel(""));
}

TEST(AllowedFetchURL, SchemesAndHosts) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://dl.example.com/x", true},
      {"HTTPS://dl.example.com/x", true},
      {"https://127.0.0.1:8443/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:8080/x", true},
      {"http://[::1]:8080/x", true},
      {"http://dl.example.com/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://dl.example.com/x", false},
      {"https:///x", false},
      {"dl.example.com/x", false},
      {"", false},
      {"file:///etc/passwd", false},
      {"https:/x", false},
      {"https:x", false},
      {"https://", false},
      {"https://?x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AllowedFetchURL(c.url), c.allowed);
  }
}

TEST(OpenableNotesURL, HttpsOnly) {
  EXPECT_TRUE(OpenableNotesURL("https://halvorn.com/releases/1.2.0"));
  EXPECT_FALSE(OpenableNotesURL("http://halvorn.com/releases/1.2.0"));
  // http to a loopback address may be fetched from, but it is not opened as notes: that exception
  // belongs to AllowedFetchURL alone.
  EXPECT_FALSE(OpenableNotesURL("http://127.0.0.1/notes"));
  EXPECT_FALSE(OpenableNotesURL("file:///etc/passwd"));
  EXPECT_FALSE(OpenableNotesURL("javascript:alert(1)"));
  EXPECT_FALSE(OpenableNotesURL("https:///x"));
  EXPECT_FALSE(OpenableNotesURL(""));
}

}  // namespace
}  // namespace hv::update
