/*
 * Checks the record store on three levels: the mapping from ids to file names, the JSON text of a
 * record, and saving, loading, listing and deleting in a temporary directory. The fixture's store
 * reads its clock from a member, so tests know the exact updated_at and can move time forward
 * between saves. Bad input is written straight to disk, past Save. Outside Windows, Python reads
 * the saved file as well, so that an encoder and decoder with the same mistake cannot agree with
 * each other unnoticed. The last two tests run savers against a lister and kill a saving process,
 * and look for torn records.
 */
#include "serverstate/serverstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/file.h"
#include "core/format.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv::serverstate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. A
// text that does not parse therefore marks the test as failed but lets it run on.
Time At(std::string_view text) {
  Time t;
  EXPECT_TRUE(ParseRfc3339(text, &t)) << text;
  return t;
}

// gtest builds a new fixture object for each test, so every test starts with its own directory and
// with now_ at its initial value.
class StoreTest : public ::testing::Test {
 protected:
  // A store whose clock reads `now_`.
  Store Fixed() {
    // The clock captures the fixture and reads now_ at each call, so adding to now_ changes what
    // an existing store stamps on its next save. The store must not be used after the fixture is
    // gone.
    return Store(dir_ / "serverstate", [this] { return now_; });
  }

  // Plants a file as it stands, including texts that Save would not produce. The directory is made
  // here because a store creates none before its first save.
  void WriteRaw(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "serverstate");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next read. Binary mode keeps line feeds unchanged on Windows.
    std::ofstream(dir_ / "serverstate" / name, std::ios::binary) << text;
  }

  hv::testing::TempDir dir_{"hv-serverstate"};
  // Nine fraction digits, so a save that lost precision would show in the written text.
  Time now_ = At("2026-12-16T09:20:31.123456789Z");
};

// Sets every member except updated_at, which Save stamps. The values all differ from the defaults,
// so nothing at the top level is left out of the file.
Record Full() {
  Record r;
  r.server_id = "srv-1";
  r.world_name = "Overworld";
  r.game_id = "minecraft-paper";
  r.game_label = "Minecraft: Paper 1.21.4";
  r.version = "1.21.4";
  r.max_players = 20;
  r.server_dir = "/data/servers/srv-1";
  r.exe = "/data/runtimes/java21/bin/java";
  r.args = {"-Xmx4G", "-jar", "server.jar", "nogui"};
  r.env = {"A=1"};
  // The second step has no command and no timeout, which tests the omission rules inside a list:
  // only its kind reaches the file.
  r.stop = {{"stdin", "stop", 30}, {"kill", "", 0}};
  r.ready_pattern = R"(Done \(\d+)";
  r.ram_cap_gb = 7.5;
  r.auto_restart = true;
  r.pid = 4242;
  // Given with an offset on purpose: 08:00:00.5+01:00 is 07:00:00.5Z, and the file must hold the
  // UTC form.
  r.process_created_at = At("2026-12-16T08:00:00.5+01:00");
  r.process_exe = "/usr/lib/jvm/bin/java";
  r.started_at = At("2026-12-16T07:00:01Z");
  r.last_state = "online";
  return r;
}

#if !defined(_WIN32)
// Python's json module reads the file and prints it back as keys and
// values, one per line, in file order: an independent reader of the format.
// (The Python here is a Linux program, which a Windows program cannot start:
// the format is the same on both systems, and the Linux build reads it so.)
std::string PythonView(const fs::path& file) {
  // Nested values are flattened into dotted paths, so the first stop step's kind prints as
  // stop.0.kind="stdin". The slice drops the last dot of the prefix. An empty list or object
  // prints no line.
  static const char* kScript = R"(
import json, sys
def show(prefix, v):
    if isinstance(v, dict):
        for k, x in v.items(): show(prefix + k + ".", x)
    elif isinstance(v, list):
        for i, x in enumerate(v): show(prefix + str(i) + ".", x)
    else:
        print(prefix[:-1] + "=" + json.dumps(v))
show("", json.load(open(sys.argv[1])))
)";
  auto res = testing::Run({"/usr/bin/python3", "-c", kScript, file.string()});
  EXPECT_EQ(res.status, 0) << res.err;
  return res.out;
}
#endif

// A run of refused characters gives a single "-", and dots are trimmed after that: "../../x" turns
// into "..-..-x" and then "-..-x". "///" leaves "-", which is not empty, so "server" is not used.
// "aux.." is reserved only once its dots are gone, while "com0", "console" and "lpt10" are near
// misses that keep their names.
TEST(FileName, SanitisesIdsIntoOneDirectory) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"srv-1", "srv-1.json"},     {"../../x", "-..-x.json"}, {"a b", "a-b.json"},
      {"a/b", "a-b.json"},         {"a \t/\\b", "a-b.json"},  {"...", "server.json"},
      {".hidden.", "hidden.json"}, {"///", "-.json"},         {"é", "-.json"},
      {"con", "_con.json"},        {"NUL", "_NUL.json"},      {"Com1", "_Com1.json"},
      {"lpt9.x", "_lpt9.x.json"},  {"aux..", "_aux.json"},    {"com0", "com0.json"},
      {"console", "console.json"}, {"lpt10", "lpt10.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(FileName(c.id), c.want);
    // Path only computes a name, so the directory need not exist.
    Store store("/var/x/serverstate");
    EXPECT_EQ(store.Path(c.id), fs::path("/var/x/serverstate") / c.want);
  }
}

TEST(FileName, CutsLongIdsWithAHash) {
  std::string a(300, 'a');
  // The two ids agree in their first 300 characters, far beyond the cut, so only the hash can keep
  // their names apart.
  std::string b = a + "b";
  std::string name_a = FileName(a), name_b = FileName(b);
  // The limit covers the name without its extension; the 5 is ".json", which makes 105 characters.
  EXPECT_EQ(name_a.size(), kMaxNameLength + 5);
  EXPECT_NE(name_a, name_b);
  // A cut name is 83 characters of the id, a "-" and 16 characters of hash, together 100. That is
  // where the 17 comes from.
  EXPECT_THAT(name_a, StartsWith(std::string(kMaxNameLength - 17, 'a') + "-"));
  EXPECT_EQ(FileName(a), name_a);  // stable
  // Exactly 100 characters is still within the limit, so no hash is added.
  std::string exact(kMaxNameLength, 'x');
  EXPECT_EQ(FileName(exact), exact + ".json");
  // A long id that ends in a dot at the cut still ends in the hash.
  std::string dotted = std::string(kMaxNameLength - 18, 'd') + std::string(100, '.') + "z";
  EXPECT_THAT(FileName(dotted), StartsWith(std::string(kMaxNameLength - 18, 'd') + "-"));
  // The cut after 83 characters leaves 82 letters and one dot. The dot is dropped, so the name has
  // 82 + 1 + 16 + 5 = 104 characters, one fewer than other cut names.
  EXPECT_EQ(FileName(dotted).size(), kMaxNameLength - 18 + 1 + 16 + 5);
  EXPECT_THAT(FileName(dotted), ::testing::Not(HasSubstr(".-")));
}

#if !defined(_WIN32)
TEST_F(StoreTest, FullRecordKeepsOrderAndTimesThroughPython) {
  Store store = Fixed();
  EXPECT_FALSE(fs::exists(store.Dir()));  // nothing created before a save
  Record r = Full();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here and in
  // the tests below.
  ASSERT_FALSE(store.Save(r));
  // Save stamps the caller's record too, which is why the loaded record can be compared with r as
  // a whole at the end.
  EXPECT_EQ(r.updated_at, now_);
  EXPECT_EQ(PythonView(store.Path("srv-1")),
            "server_id=\"srv-1\"\n"
            "world_name=\"Overworld\"\n"
            "game_id=\"minecraft-paper\"\n"
            "game_label=\"Minecraft: Paper 1.21.4\"\n"
            "version=\"1.21.4\"\n"
            "max_players=20\n"
            "server_dir=\"/data/servers/srv-1\"\n"
            "exe=\"/data/runtimes/java21/bin/java\"\n"
            "args.0=\"-Xmx4G\"\nargs.1=\"-jar\"\nargs.2=\"server.jar\"\nargs.3=\"nogui\"\n"
            "env.0=\"A=1\"\n"
            "stop.0.kind=\"stdin\"\nstop.0.command=\"stop\"\nstop.0.timeout_s=30\n"
            "stop.1.kind=\"kill\"\n"
            "ready_pattern=\"Done \\\\(\\\\d+\"\n"
            "ram_cap_gb=7.5\n"
            "auto_restart=true\n"
            "pid=4242\n"
            "process_created_at=\"2026-12-16T07:00:00.5Z\"\n"
            "process_exe=\"/usr/lib/jvm/bin/java\"\n"
            "started_at=\"2026-12-16T07:00:01Z\"\n"
            "last_state=\"online\"\n"
            "updated_at=\"2026-12-16T09:20:31.123456789Z\"\n");
  // Python's view hides the layout, so indentation and the missing final line feed are checked on
  // the raw text.
  auto text = ReadFile(store.Path("srv-1"));
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, StartsWith("{\n  \"server_id\": \"srv-1\",\n"));
  EXPECT_EQ(text->back(), '}');  // no line feed after the brace
  // The mode must be exactly 0644: the owner may write, everyone else may only read.
  EXPECT_EQ(fs::status(store.Path("srv-1")).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  auto back = store.Load("srv-1");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);
}
#endif

// server_id, game_id, server_dir and exe are written even when empty. The other members at their
// defaults, among them pid 0 and auto_restart false, must not appear.
TEST_F(StoreTest, EmptyMembersAreLeftOut) {
  Store store = Fixed();
  Record r;
  r.server_id = "bare";
  // A whole number held in a double must reach the file as 8; Python would print 8.0 if the file
  // had a fraction.
  r.ram_cap_gb = 8;
  ASSERT_FALSE(store.Save(r));
#if !defined(_WIN32)
  EXPECT_EQ(PythonView(store.Path("bare")),
            "server_id=\"bare\"\ngame_id=\"\"\nserver_dir=\"\"\nexe=\"\"\nram_cap_gb=8\n"
            "updated_at=\"2026-12-16T09:20:31.123456789Z\"\n");
#endif
  auto back = store.Load("bare");
  ASSERT_TRUE(back.ok());
  // Members left out of the file read back as their defaults, so omission loses nothing.
  EXPECT_EQ(*back, r);
}

// Each input is decoded and encoded again. Trailing zeros go (.120 becomes .12), digits after the
// ninth are cut rather than rounded, and an offset is turned into UTC.
TEST(Times, ReadBackWithAnyFractionAndOffset) {
  struct Case {
    std::string in, written;
  } cases[] = {
      {"2026-12-16T09:20:31Z", "2026-12-16T09:20:31Z"},
      {"2026-12-16T09:20:31.5Z", "2026-12-16T09:20:31.5Z"},
      {"2026-12-16T09:20:31.000000001Z", "2026-12-16T09:20:31.000000001Z"},
      {"2026-12-16T09:20:31.120Z", "2026-12-16T09:20:31.12Z"},
      {"2026-12-16T09:20:31.123456789123Z", "2026-12-16T09:20:31.123456789Z"},
      {"2026-12-16T10:20:31.25+01:00", "2026-12-16T09:20:31.25Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeRecord(R"({"server_id":"x","started_at":")" + c.in + R"("})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(EncodeRecord(*r), HasSubstr("\"started_at\": \"" + c.written + "\""));
  }
  // The first instant of year 1 stands for "no time" in a file and reads as Time{}, although
  // Time{} itself is the clock's epoch, 1970.
  auto zero = DecodeRecord(R"({"server_id":"x","started_at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->started_at, Time{});
  EXPECT_FALSE(DecodeRecord(R"({"server_id":"x","started_at":"yesterday"})").ok());
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262, so a far date has to be an
  // error and must not wrap round to a wrong time.
  EXPECT_FALSE(DecodeRecord(R"({"server_id":"x","started_at":"9999-01-01T00:00:00Z"})").ok());
}

// An unknown key is skipped even when it holds nested values. A fraction for an integer member,
// such as pid 1.5, is refused and not truncated.
TEST(Decode, IgnoresUnknownKeysAndRefusesWrongTypes) {
  auto r = DecodeRecord(R"({"server_id":"x","future":{"a":[1]},"pid":7})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pid, 7);
  struct Case {
    std::string text, err;
  } bad[] = {
      {R"({"server_id":5})", "json: cannot unmarshal number into field server_id of type string"},
      {R"({"server_id":"x","pid":1.5})", "json: cannot unmarshal number into field pid of type int64"},
      {R"({"server_id":"x","args":"a"})", "json: cannot unmarshal string into field args of type []string"},
      {R"({"server_id":"x","auto_restart":"yes"})", "json: cannot unmarshal string into field auto_restart"},
      {R"({"server_id":"x","stop":[{"timeout_s":"1"}]})", "field stop.timeout_s of type int64"},
      {R"([1])", "json: cannot unmarshal array into a server record"},
      {R"({"server_id":)", "parse error"},
  };
  // The errors are matched as substrings, so a row may give just the part that matters. For a list
  // element the field path carries no index: stop.timeout_s.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto res = DecodeRecord(c.text);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().message(), HasSubstr(c.err));
  }
}

// The byte FF cannot occur in UTF-8. Encoding must not fail on it but write EF BF BD, the UTF-8
// form of U+FFFD.
TEST(Encode, InvalidUtf8BecomesReplacementCharacter) {
  Record r;
  r.server_id = "x";
  r.world_name = "w\xff";
  std::string text = EncodeRecord(r);
  EXPECT_THAT(text, HasSubstr("\"world_name\": \"w\xef\xbf\xbd\""));
}

TEST_F(StoreTest, SaveAndLoadErrors) {
  Store store = Fixed();
  Record empty;
  EXPECT_EQ(store.Save(empty).message(), "serverstate: record needs a server_id");

  auto missing = store.Load("nope");
  ASSERT_FALSE(missing.ok());
  // Is() lets a caller tell "no record yet" from a damaged file; the garbled file below must not
  // match the same error.
  EXPECT_TRUE(missing.error().Is(kErrNoRecord));
  EXPECT_THAT(missing.error().message(), StartsWith("serverstate: load nope: "));

  // DecodeRecord accepts an empty server_id, so Load has to make this check itself.
  WriteRaw("noid.json", R"({"server_id":"","game_id":"g"})");
  EXPECT_EQ(store.Load("noid").error().message(), "serverstate: record noid has no server_id");

  WriteRaw("garbled.json", "{not json");
  auto garbled = store.Load("garbled");
  ASSERT_FALSE(garbled.ok());
  EXPECT_THAT(garbled.error().message(), StartsWith("serverstate: parse garbled: "));
  EXPECT_FALSE(garbled.error().Is(kErrNoRecord));

  // Two ids that share a file name do not read each other's record.
  Record ab;
  ab.server_id = "a b";
  ASSERT_FALSE(store.Save(ab));
  auto other = store.Load("a/b");
  ASSERT_FALSE(other.ok());
  // The message names both the file and the id it belongs to, so a clash of names can be
  // recognised from the text alone.
  EXPECT_EQ(other.error().message(), "serverstate: load a/b: a-b.json holds the record of \"a b\"");
  EXPECT_TRUE(store.Load("a b").ok());
}

TEST_F(StoreTest, SaveReportsTheStepThatFailed) {
  // A plain file stands where a parent directory is needed, so the save already fails when it
  // creates the directory.
  std::ofstream(dir_ / "file") << "x";
  Store blocked(dir_ / "file" / "serverstate");
  Record r;
  r.server_id = "x";
  EXPECT_THAT(blocked.Save(r).message(),
              StartsWith("serverstate: create " + (dir_ / "file" / "serverstate").string() + ": "));

  Store store = Fixed();
  // A file cannot replace a directory, so the temporary can be written and only the last step, the
  // commit, fails.
  fs::create_directories(store.Path("dir"));  // a directory where the file goes
  r.server_id = "dir";
  EXPECT_THAT(store.Save(r).message(),
              StartsWith("serverstate: commit " + store.Path("dir").string() + ": "));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.Dir())) ++entries;
  // The one entry is the directory planted above; a second one would be a temporary that Save
  // failed to remove.
  EXPECT_EQ(entries, 1);  // no temporary left behind
}

// Only a.json may be listed. The others fail for one reason each: bad JSON, an extension in
// capitals, two temporary names, an empty server_id and a directory with a record's name. None of
// them may turn the whole listing into an error.
TEST_F(StoreTest, ListSkipsWhatIsNotARecord) {
  Store store = Fixed();
  auto none = store.List();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const std::string valid = R"({"server_id":"a","game_id":"g","server_dir":"d","exe":"e"})";
  WriteRaw("a.json", valid);
  WriteRaw("b.json", "not json");
  WriteRaw("c.JSON", R"({"server_id":"c"})");
  WriteRaw("d.json.tmp", R"({"server_id":"d"})");
  WriteRaw("e.json.tmp-0123456789ab", R"({"server_id":"e"})");
  WriteRaw("f.json", R"({"server_id":""})");
  fs::create_directories(store.Dir() / "g.json");
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].server_id, "a");

  // A path that exists but is no directory is an error, unlike the missing directory above, which
  // gives an empty list.
  std::ofstream(dir_ / "plain") << "x";
  Store not_dir(dir_ / "plain");
  EXPECT_THAT(not_dir.List().error().message(),
              StartsWith("serverstate: list " + (dir_ / "plain").string() + ": "));
}

// With T as the start, m, z and a are saved at T, b at T+1s and m again at T+2s. The order is then
// m, b, and the tie at T by file name: a before z, although z was saved first.
TEST_F(StoreTest, ListIsNewestFirstWithTiesByFileName) {
  Store store = Fixed();
  Record r;
  for (const char* id : {"m", "z", "a"}) {
    r.server_id = id;
    ASSERT_FALSE(store.Save(r));
  }
  now_ += 1s;
  r.server_id = "b";
  ASSERT_FALSE(store.Save(r));
  // Two saves of one record a second apart list it once, with the later time.
  now_ += 1s;
  r.server_id = "m";
  ASSERT_FALSE(store.Save(r));
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& rec : *list) ids.push_back(rec.server_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "b", "a", "z"}));
  EXPECT_EQ((*list)[0].updated_at, now_);
}

TEST_F(StoreTest, DeleteRemovesAndForgivesMissing) {
  Store store = Fixed();
  Record r;
  r.server_id = "gone";
  ASSERT_FALSE(store.Save(r));
  EXPECT_FALSE(store.Delete("gone"));
  EXPECT_FALSE(fs::exists(store.Path("gone")));
  EXPECT_FALSE(store.Delete("gone"));
  // Here not even the directory exists, and that counts as removed as well.
  EXPECT_FALSE(Store(dir_ / "never").Delete("x"));
  // A directory with a child stands in the record's place. Delete must report it and leave what is
  // inside alone.
  fs::create_directories(store.Path("full") / "child");
  EXPECT_THAT(store.Delete("full").message(), StartsWith("serverstate: delete full: "));
  EXPECT_TRUE(fs::exists(store.Path("full") / "child"));
}

// Delete removes a file only when it holds the record of the id it was
// asked for: "a b" and "a/b" share a-b.json, and the later save wins.
TEST_F(StoreTest, DeleteRemovesOnlyTheRecordOfItsOwnId) {
  struct Case {
    std::string name;
    std::string file_text;  // what a-b.json holds
    std::string delete_id;
    bool removed;
    std::string error_prefix;  // empty: no error
  };
  Record saved;
  saved.server_id = "a/b";
  // Encoded without Save, so the same text can be planted again for each case and compared byte
  // for byte afterwards.
  const std::string of_a_slash_b = EncodeRecord(saved);
  const std::vector<Case> cases = {
      {"its own record", of_a_slash_b, "a/b", true, ""},
      {"another id's record under the same name", of_a_slash_b, "a b", false, ""},
      {"a record without an id", R"({"game_id": "x"})", "a b", false, ""},
      {"not a record", "{not json", "a b", false,
       "serverstate: delete a b: kept a-b.json, it does not parse: "},
      {"not an object", "[1]", "a/b", false, "serverstate: delete a/b: kept a-b.json, it does not parse: "},
  };
  Store store = Fixed();
  // The cases depend on both ids mapping to one file, so the test stops here if they do not.
  ASSERT_EQ(store.Path("a b"), store.Path("a/b"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites whatever the one before it left behind.
    WriteRaw("a-b.json", c.file_text);
    Error e = store.Delete(c.delete_id);
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      EXPECT_THAT(e.message(), StartsWith(c.error_prefix));
    }
    EXPECT_EQ(fs::exists(store.Path("a/b")), !c.removed);
    if (!c.removed) {
      // Being kept is not enough: the file must also be unchanged.
      EXPECT_EQ(testing::FileText(store.Path("a/b")), c.file_text);
    }
  }
}

TEST_F(StoreTest, ConcurrentSavesWhileListing) {
  // Uses the system clock, since eight threads save through this store.
  Store store(dir_ / "serverstate");
  std::atomic<bool> done{false};
  std::atomic<int> bad_lists{0};
  std::jthread lister([&] {
    while (!done.load()) {
      auto list = store.List();
      if (!list.ok()) ++bad_lists;
      for (const auto& rec : list.value_or(std::vector<Record>{})) {
        // exe is derived from server_id, so a record mixed from two saves would not match.
        if (rec.exe != "/bin/" + rec.server_id) ++bad_lists;
      }
    }
  });
  {
    // A jthread joins when it is destroyed, so leaving this block waits for the savers. Only then
    // is the lister told to stop, which keeps it running during all the saves.
    std::vector<std::jthread> savers;
    for (int t = 0; t < 8; ++t) {
      savers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          Record r = Full();
          // Half the savers share one record; the others own one each.
          r.server_id = (t % 2 == 0) ? "shared" : "own-" + std::to_string(t);
          r.exe = "/bin/" + r.server_id;
          r.pid = t * 1000 + i;
          const Error e = store.Save(r);
          EXPECT_FALSE(e) << e.message();
        }
      });
    }
  }
  done = true;
  lister.join();
  EXPECT_EQ(bad_lists.load(), 0);
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  // Threads 0, 2, 4 and 6 write "shared"; 1, 3, 5 and 7 write one record each, which gives five
  // files.
  EXPECT_EQ(list->size(), 5u);
  for (const auto& e : fs::directory_iterator(store.Dir())) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();  // no temporary left
  }
  auto shared = store.Load("shared");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->exe, "/bin/shared");
}

// A child process saving in a loop, killed (SIGKILL, TerminateProcess)
// while it saves, leaves only whole records: never an empty or half-written
// file.
TEST_F(StoreTest, KilledSaverLeavesWholeFiles) {
  const std::string dir = (dir_ / "serverstate").string();
  // The child writes one byte to its standard output after each of its first
  // saves; kill it in the middle of its loop, after a good number of saves.
  testing::ChildProcess saver({HV_SAVER_CHILD, dir, "1"});
  ASSERT_TRUE(saver.WaitFor([](const std::string& out, const std::string&) { return out.size() >= 60; }))
      << "the saver child ended early: " << saver.Err();
  saver.Kill();
  // Confirms that the child died from the kill and did not end by itself, without which the test
  // would prove nothing.
  ASSERT_EQ(saver.Wait(), testing::kKilledStatus);

  Store store(dir_ / "serverstate");
  int records = 0;
  for (const auto& e : fs::directory_iterator(store.Dir())) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".json")) continue;  // a temporary cut short is allowed
    ++records;
    // Decodes each file directly, because List skips a file that does not parse and would hide a
    // torn one.
    auto rec = DecodeRecord(*ReadFile(e.path()));
    ASSERT_TRUE(rec.ok()) << name << ": " << rec.error().message();
    EXPECT_EQ(rec->exe, "/bin/" + rec->server_id);
    EXPECT_EQ(rec->args.size(), 200u);
  }
  EXPECT_EQ(records, 4);
  EXPECT_EQ(store.List()->size(), 4u);
}

}  // namespace
}  // namespace hv::serverstate
