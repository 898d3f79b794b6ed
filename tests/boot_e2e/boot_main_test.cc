// The command-line half of "hv-agent boot": its flags, their listing and
// exit statuses, the -set values, the recipe's recommended memory and the
// watcher of typed commands.
#include "app/boot_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/internal/boot_main.h"
#include "recipespec/builtin.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace hv::app {
namespace {

namespace fs = std::filesystem;
using internal::KvFlags;
using internal::RecipeRecRam;
using internal::WatchStdinForStop;
using testing::RunOptions;
using testing::RunResult;

// Each test gets its own temporary directory, which serves the child as both ProgramData and
// working directory. Relative paths such as "srv" and the default runtimes directory therefore
// land inside it, where a test can check that they were not made.
class BootMainTest : public ::testing::Test {
 protected:
  RunResult Agent(std::vector<std::string> args) {
    // The program and its subcommand go in front, so a case lists only what follows "boot".
    args.insert(args.begin(), {HV_AGENT_BIN, "boot"});
    RunOptions opts;
    opts.env.emplace("ProgramData", dir_.string());
    opts.cwd = dir_.string();
    // Every caller expects the command to end by itself; the limit is for a run that goes on
    // instead of refusing.
    opts.timeout = std::chrono::seconds(30);
    return testing::Run(args, opts);
  }

  // Compared for equality with stderr, so a change to a flag's wording, order or default must be
  // repeated here to the last tab. The text is built at run time because the -runtimes-dir default
  // follows ProgramData, which Agent points at dir_.
  std::string Listing() const {
    return "Usage: hv-agent boot --recipe <recipe.yaml> --dir <server-dir> [flags]\n"
           "  -accept-eula\n"
           "    \texplicitly accept the game's EULA/terms (required when the recipe demands consent; never "
           "assumed)\n"
           "  -cache-dir string\n"
           "    \tcross-server cache dir (default: <runtimes-dir>\\..\\cache)\n"
           "  -dir string\n"
           "    \tserver directory (required; created if missing)\n"
           "  -game-version string\n"
           "    \tpin the game version (overrides the recipe's mojang_java_server version, e.g. 1.21.11; "
           "default: recipe-declared, usually latest_release)\n"
           "  -max-players int\n"
           "    \tmax players (default: recipe default)\n"
           "  -max-ram-mb int\n"
           "    \tJVM heap cap in MB (default: recipe rec_ram_mb)\n"
           "  -motd string\n"
           "    \tserver name / MOTD (default: recipe default)\n"
           "  -recipe string\n"
           "    \tpath to the recipe YAML (required)\n"
           "  -runtimes-dir string\n"
           "    \tmanaged runtimes directory (default \"" +
           (dir_ / "Halvorn" / "runtimes").string() +
           "\")\n"
           "  -set value\n"
           "    \tset a recipe config field, key=value (repeatable; keys must exist in the recipe's "
           "config_templates, e.g. -set online-mode=false)\n";
  }

  testing::TempDir tmp_{"hv-bootmain"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.Path();
};

// Status 2 marks a bad command line and 0 a request for help. Both write the listing to stderr and
// leave stdout empty.
TEST_F(BootMainTest, CommandLineErrorsPrintTheListing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    // What stderr holds ahead of the listing; empty when the listing stands alone.
    std::string err_before_listing;
  };
  // One and two dashes are equivalent, and messages name the flag with one: "--nope" is reported
  // as "-nope". The last two cases also lack a required flag, yet only the parse error is
  // reported, so parsing fails before the required flags are looked at.
  const std::vector<Case> cases = {
      {"no dir", {"--recipe", "r.yaml"}, 2, ""},
      {"no recipe", {"--dir", "srv"}, 2, ""},
      {"nothing", {}, 2, ""},
      {"help", {"-h"}, 0, ""},
      {"help long", {"--help"}, 0, ""},
      {"bad set",
       {"--recipe", "r.yaml", "--dir", "srv", "-set", "novalue"},
       2,
       "invalid value \"novalue\" for flag -set: -set wants key=value, got \"novalue\"\n"},
      {"empty key",
       {"--recipe", "r.yaml", "--dir", "srv", "-set", "=x"},
       2,
       "invalid value \"=x\" for flag -set: -set wants key=value, got \"=x\"\n"},
      {"unknown flag", {"--recipe", "r.yaml", "--nope"}, 2, "flag provided but not defined: -nope\n"},
      {"bad int",
       {"--max-players", "many"},
       2,
       "invalid value \"many\" for flag -max-players: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Agent(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err_before_listing + Listing());
    EXPECT_FALSE(fs::exists(dir_ / "srv")) << "nothing is created before the flags are settled";
  }
}

TEST_F(BootMainTest, ServerDirThatCannotBeCreatedIsStatus1) {
  // A regular file stands where the parent directory would be, so creating "srv" below it fails
  // whatever the user's permissions, even for root.
  std::ofstream(dir_ / "file") << "x";
  RunResult r = Agent({"--recipe", "r.yaml", "--dir", (dir_ / "file" / "srv").string()});
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(r.err.rfind("boot: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(KvFlags, SplitsAtTheFirstEqualsSign) {
  struct Case {
    std::string in;
    bool ok;
    std::string key, value;
  };
  // Only the first "=" separates: "motd=a=b" gives the key "motd" and the value "a=b". An empty
  // value is accepted, an empty key is not.
  const std::vector<Case> cases = {
      {"online-mode=false", true, "online-mode", "false"},
      {"motd=a=b", true, "motd", "a=b"},
      {"level-seed=", true, "level-seed", ""},
      {"=value", false, "", ""},
      {"novalue", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    KvFlags f;
    Error e = f.Set(c.in);
    // A refused value must also leave no pair behind.
    if (!c.ok) {
      EXPECT_EQ(e.message(), "-set wants key=value, got \"" + c.in + "\"");
      EXPECT_TRUE(f.pairs().empty());
      continue;
    }
    ASSERT_FALSE(e);
    ASSERT_EQ(f.pairs().size(), 1u);
    EXPECT_EQ(f.pairs()[0].first, c.key);
    EXPECT_EQ(f.pairs()[0].second, c.value);
  }
}

TEST(KvFlags, KeepsOrderAndCounts) {
  KvFlags f;
  EXPECT_EQ(f.String(), "0 values");
  ASSERT_FALSE(f.Set("a=1"));
  ASSERT_FALSE(f.Set("b=2"));
  ASSERT_FALSE(f.Set("a=3"));
  EXPECT_EQ(f.String(), "3 values");
  // A repeated key is neither merged nor replaced: "a" stays as two entries in the order given,
  // and both count in String().
  EXPECT_EQ(f.pairs(),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
}

// 0 stands for no recommendation, whether the recipe lacks one, does not parse or cannot be read.
TEST_F(BootMainTest, RecipeRecommendedMemory) {
  // Parses as it stands, without a resources section; the cases append top-level lines to it.
  const std::string base =
      "recipe_format: 1\nid: x\nname: X\ninstall:\n  - ensure_steamcmd: {}\n"
      "run:\n  exe: x\n  stop:\n    - type: kill\n";
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"declared", base + "resources: {min_ram_mb: 1024, rec_ram_mb: 6144, disk_gb: 2}\n", 6144},
      {"not declared", base, 0},
      {"unparsable", base + "bogus: 1\n", 0},
      {"missing file", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir_ / "r.yaml";
    // The cases share one path, so without this the "missing file" case would read the text of the
    // case before it.
    fs::remove(p);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before RecipeRecRam reads it.
    if (!c.text.empty()) std::ofstream(p) << c.text;
    EXPECT_EQ(RecipeRecRam(p.string()), c.want);
  }
}

TEST(InitialHeapMb, ReadsTheLastXmsAsTheJvmDoes) {
  struct Case {
    std::vector<std::string> args;
    int64_t want;
  };
  // Results are whole megabytes, rounded up, and a number without a unit is bytes: 1048577 is one
  // byte over 1 MB and gives 2. The last -Xms decides even when it cannot be read, so a
  // placeholder after -Xms3G gives 0, not 3072. A number too large to hold gives 0 as well.
  const std::vector<Case> cases = {
      {{"-Xms1G", "-Xmx{config:max_ram_mb}M", "-jar", "server.jar"}, 1024},
      {{"-Xms2g"}, 2048},
      {{"-Xms512M"}, 512},
      {{"-Xms1536m"}, 1536},
      {{"-Xms1048576k"}, 1024},
      {{"-Xms1500K"}, 2},  // rounded up
      {{"-Xms1048576"}, 1},
      {{"-Xms1048577"}, 2},
      {{"-Xms1t"}, 1024 * 1024},
      {{"-Xms1G", "-Xms3G"}, 3072},  // the JVM takes the last
      {{"-Xms3G", "-Xms{config:min}M"}, 0},
      {{"-Xmx4G", "-jar", "x.jar"}, 0},
      {{"-Xms"}, 0},
      {{"-XmsG"}, 0},
      {{"-Xms1x"}, 0},
      {{"-Xms-1G"}, 0},
      {{"-Xms99999999999999999999G"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(internal::InitialHeapMb(c.args), c.want);
  }
}

// The built-in recipes start Java with -Xms1G or -Xms2G and declare a
// minimum memory above it.
TEST(CheckMaxRam, BuiltInRecipes) {
  struct Case {
    std::string recipe;
    int64_t max_ram_mb;
    std::string error;  // empty: accepted
  };
  const std::string below_heap = "is below the recipe's initial heap of ";
  // Two floors are checked in turn, first the initial heap, then min_ram_mb, and a cap equal to a
  // floor passes it. For minecraft-java (1024 and 2048), 1023 fails on the heap, 1024 passes that
  // and fails on the minimum, and 2048 passes both. A cap of 0 skips both checks.
  const std::vector<Case> cases = {
      {"minecraft-java", 0, ""},
      {"minecraft-java", 512,
       "--max-ram-mb 512 is below the recipe's initial heap of 1024 MB (-Xms): its Java would refuse to "
       "start"},
      {"minecraft-java", 1023,
       "--max-ram-mb 1023 is below the recipe's initial heap of 1024 MB (-Xms): its Java would refuse to "
       "start"},
      {"minecraft-java", 1024,
       "--max-ram-mb 1024 is below the recipe's minimum memory of 2048 MB (min_ram_mb)"},
      {"minecraft-java", 2047,
       "--max-ram-mb 2047 is below the recipe's minimum memory of 2048 MB (min_ram_mb)"},
      {"minecraft-java", 2048, ""},
      {"minecraft-paper", 1000,
       "--max-ram-mb 1000 " + below_heap + "1024 MB (-Xms): its Java would refuse to start"},
      {"minecraft-paper", 4096, ""},
      {"minecraft-fabric", 2048, ""},
      {"minecraft-modpack-fabulously-optimized", 1024,
       "--max-ram-mb 1024 " + below_heap + "2048 MB (-Xms): its Java would refuse to start"},
      {"minecraft-modpack-fabulously-optimized", 3072,
       "--max-ram-mb 3072 is below the recipe's minimum memory of 4096 MB (min_ram_mb)"},
      {"minecraft-modpack-fabulously-optimized", 4096, ""},
  };
  // The cases name each of the four recipes by hand, so adding or removing one fails here until
  // they are brought up to date.
  ASSERT_EQ(recipespec::BuiltinRecipes().size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipe + " " + std::to_string(c.max_ram_mb));
    auto recipe = recipespec::Parse(recipespec::BuiltinRecipes().at(c.recipe + ".yaml"));
    ASSERT_TRUE(recipe.ok()) << recipe.error().message();
    // An accepted cap yields an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(internal::CheckMaxRam(*recipe, c.max_ram_mb).message(), c.error);
  }
}

// The refusal comes from the command line, before the server directory or
// anything in it is made.
TEST_F(BootMainTest, HeapCapBelowTheRecipesInitialHeapIsACommandLineError) {
  const fs::path recipe = dir_ / "minecraft-java.yaml";
  testing::PutFile(recipe, recipespec::BuiltinRecipes().at("minecraft-java.yaml"));
  // Consent is given, so its absence cannot be the reason for the refusal. The status is 2 as for
  // a malformed flag, but stderr holds one line and no listing.
  RunResult r = Agent({"--recipe", recipe.string(), "--dir", "srv", "--max-ram-mb", "512", "--accept-eula"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "boot: --max-ram-mb 512 is below the recipe's initial heap of 1024 MB (-Xms): its Java would refuse to "
      "start\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "srv"));
  // The default runtimes directory lies below this one, so nothing was prepared there either.
  EXPECT_FALSE(fs::exists(dir_ / "Halvorn"));
}

// Feeds `input` through a pipe and reports whether the watcher called stop.
bool WatcherStops(const std::string& input, bool close_after = true) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // Atomic because the watcher's thread increments it.
  std::atomic<int> calls{0};
  // The watcher must be reading while the input is written: a pipe holds a limited amount, and the
  // 70 KiB case could block the writer for good. The read end stays open until after the join, so
  // a write made after the watcher has returned does not raise SIGPIPE.
  std::thread watcher([&] { WatchStdinForStop([&] { ++calls; }, fds[0]); });
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t w = ::write(fds[1], input.data() + off, input.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  // Gives the watcher its end of input; without it, input that has no stop line would leave the
  // join waiting for ever.
  if (close_after) ::close(fds[1]);
  watcher.join();
  // With close_after false the join comes while the pipe is still open, so a watcher that waited
  // for the end of input would hang there.
  if (!close_after) ::close(fds[1]);
  ::close(fds[0]);
  // Exactly one call counts; a second one fails the test just as none does.
  return calls == 1;
}

TEST(WatchStdinForStop, StopInAnyCaseWithBlanksAround) {
  struct Case {
    std::string name;
    std::string input;
    bool stops;
  };
  // The whole line must be the word once blanks are trimmed, so "please stop" does not count. End
  // of input completes a last line but is no stop in itself. After the 71680-byte line even a
  // proper "stop" is not acted on.
  const std::vector<Case> cases = {
      {"plain", "stop\n", true},
      {"mixed case and blanks", "  StOp \t\n", true},
      {"crlf", "STOP\r\n", true},
      {"after other lines", "list\nsay hi\nstop\n", true},
      {"last line without line feed", "stop", true},
      {"other words", "stopp\nst op\nplease stop\n", false},
      {"end of input", "", false},
      {"over-long line first", std::string(70 * 1024, 'x') + "\nstop\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WatcherStops(c.input), c.stops);
  }
}

// The watcher returns at the stop line, without waiting for the end of input.
TEST(WatchStdinForStop, EndsAtTheStopLine) {
  EXPECT_TRUE(WatcherStops("stop\nmore\n", /*close_after=*/false));
}

}  // namespace
}  // namespace hv::app
