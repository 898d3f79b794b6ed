// hv_fakegame: a stand-in for a Minecraft Java server in the boot tests.
//
// It prints console lines shaped like the real server's, answers the Server
// List Ping on a loopback port, reads console commands from standard input
// and obeys (or ignores) "stop". Flags:
//
//   --port N                 answer the Server List Ping on 127.0.0.1:N
//   --players LIST           online counts, comma-separated ("0,2,2,1"); each
//                            status query answers the next one, the last one
//                            repeats (default "0")
//   --max N                  player limit in the status answer (default 10)
//   --version NAME           version name in the status answer (default 1.21.4)
//   --ignore-stop            print a line and keep running on "stop"
//   --crash-once-after-ms MS the first run in a working directory exits with
//                            status 1 after MS; a marker file left in the
//                            working directory makes every later run normal
//   --max-lifetime-ms MS     exit with status 3 after MS whatever happens
//                            (default 120000), so a lost test never leaves it
//                            running
//   --sample NAMES           player names in the status answer's sample
//                            (comma-separated; default none)
//   --native                 leave SIGPIPE as inherited, as a native server
//                            does (by default it is ignored); Windows has no
//                            such signal, so there a write to a closed
//                            console pipe always fails and the program goes on
//   --console-eof-continues  keep running when standard input ends, as the
//                            real server does (its console reader just ends)
//   --chatter-ms MS          print an autosave line every MS
//   --lines-per-second N     print N numbered lines a second ("tick N")
//   --hang-once-after-ms MS  the first run in a working directory hangs after
//                            MS, as a server whose main thread is stuck: the
//                            process lives on, but status queries are taken
//                            and never answered and console commands (stop
//                            too) are read and ignored; a marker file left in
//                            the working directory makes every later run
//                            normal
//   --world                  keep a world in ./world as the real server does:
//                            made at start when missing, saved on every
//                            autosave (--chatter-ms) while saving is on, on
//                            "save-all" and on "stop"; "save-off" and
//                            "save-on" turn saving off and on. A save
//                            rewrites level.dat through a new file and the
//                            region file in place.
//   --mspt MS                the average time per tick "tick query" tells
//                            (default 1.2; above 50 the server is behind)
//
// Any other argument (JVM-style options such as -Xmx4096M, "nogui") is
// ignored, so a recipe's ordinary run arguments can be passed through; but
// like the java launcher it refuses a "-jar" file that is not a jar. So it
// can itself be the bin/java of a stand-in runtime: its flags then come from
// a file "fakegame.args" beside the executable (words separated by white
// space), read before the command line.
// Commands: "stop"; "list" (prints the current count); "save-off", "save-on",
// "save-all" and "save-all flush"; "tick query" answered as the real server
// (1.20.3 and later) answers it; "say", "op", "deop",
// "ban" and "whitelist on|off" answered as the real server answers them;
// anything else gets the real server's unknown-command answer. The end of
// standard input ends the program (its supervisor is gone) unless
// --console-eof-continues.
// On Windows it is a console program as a server there is: its lines end in
// CR LF, and a standard input whose writer is gone reads as its end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace {

using fakegame::Socket;

constexpr char kCrashMarker[] = "fakegame-crashed-once";
constexpr char kHangMarker[] = "fakegame-hung-once";

struct Options {
  int port = 0;
  std::vector<int> players{0};
  int max = 10;
  std::string version = "1.21.4";
  bool ignore_stop = false;
  long crash_once_after_ms = -1;
  long hang_once_after_ms = -1;
  long max_lifetime_ms = 120000;
  std::vector<std::string> sample;
  bool native = false;
  bool eof_continues = false;
  long chatter_ms = 0;
  long lines_per_second = 0;
  bool world = false;
  double mspt = 1.2;
};

Options opts;
std::atomic<bool> hung{false};
std::mutex out_mu;
std::mutex players_mu;
std::size_t players_next = 0;
int players_current = 0;

// One console line with the server's prefix: "[HH:MM:SS] [Server thread/INFO]: text".
void Say(const std::string& level, const std::string& text) {
  const std::tm tm = fakegame::LocalTime(std::time(nullptr));
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard lock(out_mu);
  std::printf("[%s] [Server thread/%s]: %s\n", stamp, level.c_str(), text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Finish(int code) {
  {
    std::lock_guard lock(out_mu);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(code);
}

bool Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "hv_fakegame: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      opts.port = std::stoi(value());
    } else if (a == "--players") {
      opts.players.clear();
      std::string list = value();
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = list.find(',', start);
        opts.players.push_back(std::stoi(list.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--max") {
      opts.max = std::stoi(value());
    } else if (a == "--version") {
      opts.version = value();
    } else if (a == "--ignore-stop") {
      opts.ignore_stop = true;
    } else if (a == "--crash-once-after-ms") {
      opts.crash_once_after_ms = std::stol(value());
    } else if (a == "--hang-once-after-ms") {
      opts.hang_once_after_ms = std::stol(value());
    } else if (a == "--max-lifetime-ms") {
      opts.max_lifetime_ms = std::stol(value());
    } else if (a == "--sample") {
      std::string list = value();
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) opts.sample.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--native") {
      opts.native = true;
    } else if (a == "--console-eof-continues") {
      opts.eof_continues = true;
    } else if (a == "--chatter-ms") {
      opts.chatter_ms = std::stol(value());
    } else if (a == "--lines-per-second") {
      opts.lines_per_second = std::stol(value());
    } else if (a == "--world") {
      opts.world = true;
    } else if (a == "--mspt") {
      opts.mspt = std::stod(value());
    }
    // Anything else is a pass-through argument (JVM options, "nogui").
  }
  return true;
}

// --- The world -------------------------------------------------------------

std::mutex world_mu;
bool saving = true;   // guarded by world_mu
long generation = 0;  // guarded by world_mu; saves so far

// One save: level.dat through a new file renamed over it (as the real
// server does), the region file rewritten in place. World lock held.
void SaveWorldLocked() {
  ++generation;
  std::filesystem::create_directories("world/region");
  {
    std::ofstream level("world/level.dat_new", std::ios::binary | std::ios::trunc);
    level << "generation " << generation << "\n";
  }
  std::filesystem::rename("world/level.dat_new", "world/level.dat");
  std::fstream region("world/region/r.0.0.mca", std::ios::binary | std::ios::in | std::ios::out);
  if (!region) region.open("world/region/r.0.0.mca", std::ios::binary | std::ios::out | std::ios::trunc);
  std::string chunk(4096, static_cast<char>('a' + generation % 26));
  for (int i = 0; i < 256; ++i) region.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

void PrepareWorld() {
  std::lock_guard lock(world_mu);
  if (std::filesystem::exists("world/level.dat")) return;
  Say("INFO", "Preparing level \"world\"");
  SaveWorldLocked();
}

// A save asked for by a command or an autosave; an autosave is skipped
// while saving is off.
void SaveWorld(bool forced) {
  std::lock_guard lock(world_mu);
  if (forced || saving) SaveWorldLocked();
}

void SetSaving(bool on) {
  std::lock_guard lock(world_mu);
  saving = on;
}

// --- Server List Ping --------------------------------------------------------

std::string Varint(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  std::string out;
  do {
    auto b = static_cast<unsigned char>(v & 0x7F);
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}

bool ReadFull(Socket fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    long got = fakegame::ReadSome(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(Socket fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    long w = fakegame::WriteSome(fd, data.data() + off, data.size() - off);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadVarint(Socket fd, int32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    unsigned char b = 0;
    if (!ReadFull(fd, &b, 1)) return false;
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *out = static_cast<int32_t>(v);
      return true;
    }
  }
  return false;
}

// The packet's body (after its length), or false at the end of the connection.
bool ReadPacket(Socket fd, std::string* body) {
  int32_t len = 0;
  if (!ReadVarint(fd, &len) || len < 1 || len > (1 << 20)) return false;
  body->assign(static_cast<std::size_t>(len), '\0');
  return ReadFull(fd, body->data(), body->size());
}

int NextPlayerCount() {
  std::lock_guard lock(players_mu);
  players_current = opts.players[std::min(players_next, opts.players.size() - 1)];
  if (players_next < opts.players.size()) ++players_next;
  return players_current;
}

std::string StatusJson() {
  int online = NextPlayerCount();
  std::string sample;
  for (std::size_t i = 0; i < opts.sample.size(); ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", i + 1);
    sample += std::string(i == 0 ? "" : ",") + "{\"name\":\"" + opts.sample[i] + "\",\"id\":\"" + id + "\"}";
  }
  return "{\"version\":{\"name\":\"" + opts.version +
         "\",\"protocol\":769},\"players\":{\"max\":" + std::to_string(opts.max) +
         ",\"online\":" + std::to_string(online) + ",\"sample\":[" + sample +
         "]},\"description\":{\"text\":\"A fake server\"}}";
}

void ServeConnection(Socket fd) {
  std::string body;
  // Handshake: id 0, protocol, host, port, next state.
  if (!ReadPacket(fd, &body) || body.empty() || body[0] != 0) return;
  for (;;) {
    if (!ReadPacket(fd, &body)) return;
    if (body.size() == 1 && body[0] == 0) {  // status request
      std::string json = StatusJson();
      std::string payload = Varint(0) + Varint(static_cast<int32_t>(json.size())) + json;
      if (!WriteFull(fd, Varint(static_cast<int32_t>(payload.size())) + payload)) return;
    } else if (body.size() == 9 && body[0] == 1) {  // ping: answer the same payload
      if (!WriteFull(fd, Varint(9) + body)) return;
      return;
    } else {
      return;
    }
  }
}

void ServeSlp(Socket listener) {
  std::vector<Socket> unanswered;  // connections a hung server holds open
  for (;;) {
    Socket fd = fakegame::Accept(listener);
    if (fd == fakegame::kNoSocket) continue;
    if (hung) {
      unanswered.push_back(fd);
      continue;
    }
    ServeConnection(fd);
    fakegame::CloseSocket(fd);
  }
}

// The real server's answer to a console command other than "stop" and
// "list"; empty for an unknown one.
std::string Answer(const std::string& line) {
  auto arg = [&](const std::string& verb) -> std::string {
    return line.rfind(verb + " ", 0) == 0 ? line.substr(verb.size() + 1) : "";
  };
  if (!arg("say").empty()) return "[Server] " + arg("say");
  if (!arg("op").empty()) return "Made " + arg("op") + " a server operator";
  if (!arg("deop").empty()) return "Made " + arg("deop") + " no longer a server operator";
  if (!arg("ban").empty()) return "Banned " + arg("ban") + ": Banned by an operator.";
  if (line == "whitelist off") return "Whitelist is now turned off";
  if (line == "whitelist on") return "Whitelist is now turned on";
  return "";
}

// "tick query" as the real server answers it at the default rate of 20
// ticks a second: its state, the rate and the average time per tick (one
// message holding a line feed, so the second line has no prefix), and the
// percentiles of the last 100 ticks.
void TickQuery() {
  char rate[160];
  std::snprintf(rate, sizeof rate,
                "Target tick rate: 20.0 per second.\nAverage time per tick: %.1fms (Target: 50.0ms)",
                opts.mspt);
  char percentiles[160];
  std::snprintf(percentiles, sizeof percentiles,
                "Percentiles: P50: %.1fms P95: %.1fms P99: %.1fms, sample: 100", opts.mspt, opts.mspt * 1.5,
                opts.mspt * 2);
  Say("INFO", opts.mspt > 50 ? "The game is running, but can't keep up with the target tick rate"
                             : "The game is running normally");
  Say("INFO", rate);
  Say("INFO", percentiles);
}

// The words of "fakegame.args" beside the executable, then the command line.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args = {argv[0]};
  if (const auto exe = fakegame::ExecutablePath(); !exe.empty()) {
    std::ifstream in(exe.parent_path() / "fakegame.args");
    for (std::string word; in >> word;) args.push_back(word);
  }
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  return args;
}

// As the java launcher: "Error: Unable to access jarfile X" unless the
// "-jar" file opens and starts like a zip archive.
bool JarOk(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "-jar") continue;
    char magic[2] = {};
    std::ifstream jar(args[i + 1], std::ios::binary);
    if (!jar.read(magic, 2) || magic[0] != 'P' || magic[1] != 'K') {
      std::fprintf(stderr, "Error: Unable to access jarfile %s\n", args[i + 1].c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words = Arguments(argc, argv);
  if (!JarOk(words)) return 1;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  if (!Parse(static_cast<int>(args.size()), args.data())) return 2;
  fakegame::PrepareConsole(opts.native);

  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(opts.max_lifetime_ms));
    Say("ERROR", "fake server lifetime exceeded");
    Finish(3);
  }).detach();

  Say("INFO", "Starting minecraft server version " + opts.version);

  if (opts.crash_once_after_ms >= 0 && !std::filesystem::exists(kCrashMarker)) {
    std::ofstream(kCrashMarker) << "crashed once\n";
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.crash_once_after_ms));
      Say("ERROR", "Encountered an unexpected exception (simulated crash)");
      Finish(1);
    }).detach();
  }

  if (opts.hang_once_after_ms >= 0 && !std::filesystem::exists(kHangMarker)) {
    std::ofstream(kHangMarker) << "hung once\n";
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.hang_once_after_ms));
      Say("WARN", "Can't keep up! Is the server overloaded? (simulated hang)");
      hung = true;
    }).detach();
  }

  if (opts.world) PrepareWorld();
  if (opts.port > 0) {
    Socket listener = fakegame::ListenOn(opts.port);
    if (listener == fakegame::kNoSocket) {
      Say("ERROR", "**** FAILED TO BIND TO PORT! " + std::to_string(opts.port));
      Finish(1);
    }
    Say("INFO", "Starting Minecraft server on 127.0.0.1:" + std::to_string(opts.port));
    std::thread(ServeSlp, listener).detach();
  }
  Say("INFO", "Done (1.234s)! For help, type \"help\"");
  if (opts.chatter_ms > 0) {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(opts.chatter_ms));
        Say("INFO", "Saving the game (this may take a moment!)");
        if (opts.world) SaveWorld(false);
      }
    }).detach();
  }
  if (opts.lines_per_second > 0) {
    std::thread([] {
      const auto step = std::chrono::nanoseconds(1'000'000'000 / opts.lines_per_second);
      auto next = std::chrono::steady_clock::now();
      for (long n = 1;; ++n) {
        Say("INFO", "tick " + std::to_string(n));
        next += step;
        std::this_thread::sleep_until(next);
      }
    }).detach();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (hung) continue;
    if (line == "stop") {
      if (opts.ignore_stop) {
        Say("INFO", "Ignoring stop (--ignore-stop)");
        continue;
      }
      Say("INFO", "Stopping the server");
      Say("INFO", "Stopping server");
      if (opts.world) {
        Say("INFO", "Saving worlds");
        SaveWorld(true);
      }
      Finish(0);
    } else if (line == "list") {
      int online = 0;
      {
        std::lock_guard lock(players_mu);
        online = players_current;
      }
      Say("INFO", "There are " + std::to_string(online) + " of a max of " + std::to_string(opts.max) +
                      " players online:");
    } else if (line == "save-off") {
      SetSaving(false);
      Say("INFO", "Automatic saving is now disabled");
    } else if (line == "save-on") {
      SetSaving(true);
      Say("INFO", "Automatic saving is now enabled");
    } else if (line == "save-all" || line == "save-all flush") {
      Say("INFO", "Saving the game (this may take a moment!)");
      if (opts.world) SaveWorld(true);
      Say("INFO", "Saved the game");
    } else if (line == "tick query") {
      TickQuery();
    } else if (const std::string a = Answer(line); !a.empty()) {
      Say("INFO", a);
    } else if (!line.empty()) {
      Say("INFO", "Unknown or incomplete command, see below for error");
    }
  }
  if (opts.eof_continues) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Say("INFO", "Console closed; shutting down");
  Finish(0);
}
