#include "app/boot_main.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/internal/boot_main.h"
#include "boot/boot.h"
#include "boot/terminal_progress.h"
#include "core/errorf.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "recipes/engine.h"
#include "recipespec/recipespec.h"
#include "supervisor/supervisor.h"

namespace hv::app {

using internal::CheckMaxRam;
using internal::KvFlags;
using internal::RecipeRecRam;
using internal::WatchStdinForStop;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBootUsageLine =
    "Usage: hv-agent boot --recipe <recipe.yaml> --dir <server-dir> [flags]\n";
// Lines of standard input are read up to this length.
constexpr std::size_t kMaxStdinLine = 64 * 1024;

void WriteTo(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

long ReadSome(int fd, char* buf, std::size_t n) {
#ifdef _WIN32
  return _read(fd, buf, static_cast<unsigned>(n));
#else
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
#endif
}

// The absolute, lexically clean form of `dir` (no trailing separator).
Result<fs::path> AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) return Error(ec.message());
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

Error internal::KvFlags::Set(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Error("-set wants key=value, got " + Quote(text));
  }
  pairs_.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  return Error();
}

std::string internal::KvFlags::String() const { return fmt::format("{} values", pairs_.size()); }

int64_t internal::RecipeRecRam(const std::string& path) {
  Result<recipespec::Recipe> r = recipespec::Load(path);
  if (!r.ok() || r->resources.rec_ram_mb <= 0) return 0;
  return r->resources.rec_ram_mb;
}

int64_t internal::InitialHeapMb(const std::vector<std::string>& run_args) {
  constexpr std::string_view kFlag = "-Xms";
  int64_t mb = 0;
  for (const std::string& arg : run_args) {
    if (!arg.starts_with(kFlag)) continue;
    std::string_view size = std::string_view(arg).substr(kFlag.size());
    // No suffix: bytes; k, m, g or t (either case): KiB to TiB.
    constexpr std::string_view kSuffixes = "kmgt";
    int64_t unit = 1;
    if (std::size_t at = size.empty() ? std::string_view::npos : kSuffixes.find(AsciiToLower(size.back()));
        at != std::string_view::npos) {
      unit = int64_t{1} << (10 * (at + 1));
      size.remove_suffix(1);
    }
    int64_t count = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), count);
    // Sizes beyond what a PC holds are no sizes the JVM starts with either.
    constexpr int64_t kMaxBytes = int64_t{1} << 50;
    if (size.empty() || ec != std::errc() || end != size.data() + size.size() || count < 0 ||
        count > kMaxBytes / unit) {
      mb = 0;  // the JVM would refuse it; nothing known about the heap
      continue;
    }
    constexpr int64_t kMiB = int64_t{1} << 20;
    mb = (count * unit + kMiB - 1) / kMiB;
  }
  return mb;
}

Error internal::CheckMaxRam(const recipespec::Recipe& recipe, int64_t max_ram_mb) {
  if (max_ram_mb <= 0) return {};
  if (int64_t initial = InitialHeapMb(recipe.run.args); max_ram_mb < initial) {
    return Errorf(
        "--max-ram-mb {} is below the recipe's initial heap of {} MB (-Xms): its Java would refuse "
        "to start",
        max_ram_mb, initial);
  }
  if (int64_t min = recipe.resources.min_ram_mb; max_ram_mb < min) {
    return Errorf("--max-ram-mb {} is below the recipe's minimum memory of {} MB (min_ram_mb)", max_ram_mb,
                  min);
  }
  return {};
}

void internal::WatchStdinForStop(const std::function<void()>& stop, int fd) {
  std::string line;
  char buf[4096];
  for (;;) {
    long got = ReadSome(fd, buf, sizeof buf);
    if (got < 0) return;  // a read error
    if (got == 0) {
      // The end of the input; its last line may lack a line feed.
      if (EqualsIgnoreCase(StripAsciiWhitespace(line), "stop")) stop();
      return;
    }
    for (long i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        if (line.size() > kMaxStdinLine) return;  // a line this long is no command
        continue;
      }
      if (EqualsIgnoreCase(StripAsciiWhitespace(line), "stop")) {
        stop();
        return;
      }
      line.clear();
    }
  }
}

namespace {

// The values of the command line.
struct BootFlags {
  std::string recipe_path;
  std::string dir;
  std::string runtimes_dir;
  std::string cache_dir;
  int64_t max_players = 0;
  std::string motd;
  int64_t max_ram_mb = 0;
  bool accept_eula = false;
  std::string game_version;
  std::shared_ptr<KvFlags> sets = std::make_shared<KvFlags>();
};

// Parses the command line into `f`. Answers the exit status when the
// command ends here: 0 after -help, 2 for a bad command line or a missing
// required flag.
std::optional<int> ParseBootFlags(const std::vector<std::string>& args, BootFlags& f) {
  FlagSet flags("boot");
  flags.AddString("recipe", &f.recipe_path, "", "path to the recipe YAML (required)");
  flags.AddString("dir", &f.dir, "", "server directory (required; created if missing)");
  flags.AddString("runtimes-dir", &f.runtimes_dir, platform::DefaultRuntimesDir().string(),
                  "managed runtimes directory");
  flags.AddString("cache-dir", &f.cache_dir, "",
                  "cross-server cache dir (default: <runtimes-dir>\\..\\cache)");
  flags.AddInt("max-players", &f.max_players, 0, "max players (default: recipe default)");
  flags.AddString("motd", &f.motd, "", "server name / MOTD (default: recipe default)");
  flags.AddInt("max-ram-mb", &f.max_ram_mb, 0, "JVM heap cap in MB (default: recipe rec_ram_mb)");
  flags.AddBool("accept-eula", &f.accept_eula, false,
                "explicitly accept the game's EULA/terms (required when the recipe demands consent; never "
                "assumed)");
  flags.AddString("game-version", &f.game_version, "",
                  "pin the game version (overrides the recipe's mojang_java_server version, e.g. 1.21.11; "
                  "default: recipe-declared, usually latest_release)");
  flags.AddValue("set", f.sets,
                 "set a recipe config field, key=value (repeatable; keys must exist in the recipe's "
                 "config_templates, e.g. -set online-mode=false)",
                 KvFlags().String());
  flags.usage = [](const FlagSet& fs) { return std::string(kBootUsageLine) + fs.Defaults(); };

  std::string diag;
  switch (flags.Parse(args, &diag)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      WriteTo(stderr, diag);
      return 0;
    case FlagSet::Outcome::kError:
      WriteTo(stderr, diag);
      return 2;
  }
  if (f.recipe_path.empty() || f.dir.empty()) {
    WriteTo(stderr, flags.usage(flags));
    return 2;
  }
  return std::nullopt;
}

// The server directory, absolute and present.
Result<fs::path> PrepareServerDir(const std::string& dir) {
  Result<fs::path> abs_dir = AbsoluteDir(dir);
  if (!abs_dir.ok()) return abs_dir.error();
  if (Error e = MakeDirs(*abs_dir)) return e;
  return abs_dir;
}

// Configuration values: the -set pairs in order, then the dedicated flags.
std::map<std::string, std::string> ConfigValuesOf(const BootFlags& f) {
  std::map<std::string, std::string> config_values;
  for (const auto& [k, v] : f.sets->pairs()) config_values[k] = v;
  if (f.max_players > 0) config_values["max-players"] = std::to_string(f.max_players);
  if (!f.motd.empty()) config_values["motd"] = f.motd;
  if (f.max_ram_mb > 0) config_values["max_ram_mb"] = std::to_string(f.max_ram_mb);
  return config_values;
}

// The recipe's recommended memory is the default heap cap; it wins over a
// max_ram_mb given with -set, only -max-ram-mb overrides it.
void ApplyRecommendedRAM(const BootFlags& f, std::map<std::string, std::string>& config_values) {
  if (f.max_ram_mb > 0) return;
  if (int64_t rec = RecipeRecRam(f.recipe_path); rec > 0) config_values["max_ram_mb"] = std::to_string(rec);
}

// On a terminal, standard error shows a line for each download, and the
// other output to the terminal clears it first. Anywhere else: none.
std::shared_ptr<boot::TerminalProgress> ProgressOnTerminal() {
  if (!platform::StderrIsTerminal()) return nullptr;
  return std::make_shared<boot::TerminalProgress>(boot::TerminalProgress::Options{
      .write = [](std::string_view s) { WriteTo(stderr, s); }, .columns = platform::StderrColumns()});
}

// The options of the run: the server's console and progress lines go to
// standard output; the downloads' progress to `progress` when there is one.
boot::Options RunOptionsOf(const BootFlags& f, const fs::path& server_dir,
                           std::map<std::string, std::string> config_values,
                           const std::shared_ptr<boot::TerminalProgress>& progress) {
  boot::Options opts;
  opts.recipe_path = f.recipe_path;
  opts.server_dir = server_dir.string();
  opts.runtimes_dir = f.runtimes_dir;
  opts.cache_dir = f.cache_dir;
  opts.accept_eula = f.accept_eula;
  opts.config_values = std::move(config_values);
  opts.game_version = f.game_version;
  opts.out = [](std::string_view s) { WriteTo(stdout, s); };
  if (progress) {
    opts.out = [progress](std::string_view s) {
      progress->Print(s, [](std::string_view text) { WriteTo(stdout, text); });
    };
    opts.on_download = [progress](const install::DownloadProgress& p) { progress->Report(p); };
  }
  return opts;
}

// The exit status of a finished run, its error on standard error.
int ExitStatusOf(const Error& err) {
  if (!err) return 0;
  WriteTo(stderr, "boot: " + err.message() + "\n");
  return err.As<boot::ConsentRequiredError>() != nullptr ? 3 : 1;
}

// A heap cap the recipe's server cannot run with is a command-line error,
// found before anything is created or installed. A recipe that does not load
// is left for the run to report.
std::optional<int> RefuseHeapCap(const BootFlags& f) {
  if (f.max_ram_mb <= 0) return std::nullopt;
  Result<recipespec::Recipe> recipe = recipespec::Load(f.recipe_path);
  if (!recipe.ok()) return std::nullopt;
  Error e = CheckMaxRam(*recipe, f.max_ram_mb);
  if (!e) return std::nullopt;
  WriteTo(stderr, "boot: " + e.message() + "\n");
  return 2;
}

}  // namespace

int BootMain(const std::vector<std::string>& args) {
  BootFlags f;
  if (std::optional<int> status = ParseBootFlags(args, f)) return *status;
  if (std::optional<int> status = RefuseHeapCap(f)) return *status;

  Result<fs::path> server_dir = PrepareServerDir(f.dir);
  if (!server_dir.ok()) {
    WriteTo(stderr, "boot: " + server_dir.error().message() + "\n");
    return 1;
  }
  // The cache sits beside the runtimes directory by default.
  if (f.cache_dir.empty()) f.cache_dir = (fs::path(f.runtimes_dir).parent_path() / "cache").string();
  std::map<std::string, std::string> config_values = ConfigValuesOf(f);

  // Records of the components (the sleep tracker) go to standard error.
  std::shared_ptr<boot::TerminalProgress> progress = ProgressOnTerminal();
  if (progress) {
    log::SetDefault(
        log::Logger([progress](std::string_view line) { progress->Print(std::string(line) + "\n"); }));
  } else {
    log::SetDefault(log::Logger::ToStderr());
  }

  // Ctrl+C, and a typed "stop", cancel the run's context. The watcher blocks
  // in a console read that cannot be interrupted portably, so it is left to
  // end with the process.
  auto [interrupt, stop_interrupt] = platform::NotifyInterrupt(Context());
  std::thread([stop = stop_interrupt] { WatchStdinForStop(stop); }).detach();

  ApplyRecommendedRAM(f, config_values);
  recipes::Engine engine = recipes::NewEngine();
  Error err = boot::Run(interrupt, engine, std::make_shared<supervisor::ExecLauncher>(),
                        RunOptionsOf(f, *server_dir, std::move(config_values), progress));
  stop_interrupt();
  if (progress) {
    log::SetDefault(log::Logger::ToStderr());
    progress.reset();  // clears its line
  }
  return ExitStatusOf(err);
}

}  // namespace hv::app
