// hv_fakeserver: a stand-in for a game server in tests.
//
// It prints console lines, reads console commands from standard input, obeys
// (or ignores) a stop command after a chosen delay and exits with chosen
// codes. Everything is chosen by flags, so each test states the behaviour it
// needs:
//
//   --say TEXT            print TEXT on standard output at start (repeatable)
//   --say-err TEXT        print TEXT on standard error at start (repeatable;
//                         --say and --say-err lines keep their relative order)
//   --lines N             print "line 1" .. "line N" at start
//   --long-line BYTES     print one line of BYTES "x" characters at start
//   --ready TEXT          print TEXT after the start lines (a ready line)
//   --print-env NAME      print "env NAME=value" or "env NAME unset"
//   --print-cwd           print "cwd <working directory>"
//   --flood BYTES         write BYTES of numbered console lines as fast as
//                         possible, then exit 0
//   --exit-after-ms MS    exit by itself after MS with --exit-code
//   --exit-code C         exit code for --exit-after-ms (default 0)
//   --stop-command WORD   the stop command (default "stop")
//   --stop-delay-ms MS    on the stop command: wait MS, then exit with
//                         --stop-exit-code (default 0)
//   --ignore-stop         print "ignoring stop" and go on running instead
//   --deaf                never read standard input (whatever is written to
//                         it fills the pipe and waits)
//   --tail TEXT           write TEXT without a line feed just before exiting
//   --tick-ms MS          print "tick N" every MS, N counting from 1
//   --note FILE           the first console write that fails appends
//                         "console write failed" to FILE (the server lived on)
//   --native              leave SIGPIPE as inherited, as a native server does
//                         (by default it is ignored, as the JVM does)
//
// Commands on standard input: the stop command; "exit N" (exit at once with
// code N); "say TEXT" (print TEXT). End of input does not end the server, as
// with a real server whose console went away; neither does a closed output
// (SIGPIPE is ignored, as the JVM does), unless --native.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

namespace {

struct Options {
  std::vector<std::pair<bool, std::string>> says;  // (to stderr, text)
  long lines = 0;
  long long long_line = 0;
  std::string ready;
  std::vector<std::string> print_env;
  bool print_cwd = false;
  long long flood = 0;
  long exit_after_ms = -1;
  int exit_code = 0;
  std::string stop_command = "stop";
  long stop_delay_ms = 0;
  int stop_exit_code = 0;
  bool ignore_stop = false;
  bool deaf = false;
  std::string tail;
  long tick_ms = 0;
  std::string note;
  bool native = false;
};

std::mutex out_mu;
Options opts;

bool noted = false;

void Say(const std::string& text, bool to_stderr = false) {
  std::lock_guard lock(out_mu);
  FILE* f = to_stderr ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
  if (std::ferror(f)) {
    std::clearerr(f);
    if (!opts.note.empty() && !noted) {
      noted = true;
      if (FILE* n = std::fopen(opts.note.c_str(), "a")) {
        std::fputs("console write failed\n", n);
        std::fclose(n);
      }
    }
  }
}

[[noreturn]] void Finish(int code) {
  {
    std::lock_guard lock(out_mu);
    if (!opts.tail.empty()) {
      std::fwrite(opts.tail.data(), 1, opts.tail.size(), stdout);
    }
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(code);
}

void Flood(long long bytes) {
  std::string buf;
  buf.reserve(1 << 16);
  long long n = 0;
  while (bytes > 0) {
    buf.clear();
    while (buf.size() < (1 << 16) - 128 && bytes > 0) {
      std::string line = "[12:00:00] [Server thread/INFO]: console line " + std::to_string(++n) +
                         " the quick brown fox jumps over the lazy dog\n";
      if (static_cast<long long>(line.size()) > bytes) line.resize(static_cast<std::size_t>(bytes));
      bytes -= static_cast<long long>(line.size());
      buf += line;
    }
    std::fwrite(buf.data(), 1, buf.size(), stdout);
  }
  std::fflush(stdout);
}

bool Parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "hv_fakeserver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--say")
      opts.says.emplace_back(false, value());
    else if (a == "--say-err")
      opts.says.emplace_back(true, value());
    else if (a == "--lines")
      opts.lines = std::stol(value());
    else if (a == "--long-line")
      opts.long_line = std::stoll(value());
    else if (a == "--ready")
      opts.ready = value();
    else if (a == "--print-env")
      opts.print_env.push_back(value());
    else if (a == "--print-cwd")
      opts.print_cwd = true;
    else if (a == "--flood")
      opts.flood = std::stoll(value());
    else if (a == "--exit-after-ms")
      opts.exit_after_ms = std::stol(value());
    else if (a == "--exit-code")
      opts.exit_code = std::stoi(value());
    else if (a == "--stop-command")
      opts.stop_command = value();
    else if (a == "--stop-delay-ms")
      opts.stop_delay_ms = std::stol(value());
    else if (a == "--stop-exit-code")
      opts.stop_exit_code = std::stoi(value());
    else if (a == "--ignore-stop")
      opts.ignore_stop = true;
    else if (a == "--deaf")
      opts.deaf = true;
    else if (a == "--tail")
      opts.tail = value();
    else if (a == "--tick-ms")
      opts.tick_ms = std::stol(value());
    else if (a == "--note")
      opts.note = value();
    else if (a == "--native")
      opts.native = true;
    else {
      std::fprintf(stderr, "hv_fakeserver: unknown flag %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Parse(argc, argv)) return 2;
#ifndef _WIN32
  if (!opts.native) std::signal(SIGPIPE, SIG_IGN);
#endif

  if (opts.flood > 0) {
    Flood(opts.flood);
    return 0;
  }

  for (const auto& [err, text] : opts.says) Say(text, err);
  for (long i = 1; i <= opts.lines; ++i) Say("line " + std::to_string(i));
  if (opts.long_line > 0) Say(std::string(static_cast<std::size_t>(opts.long_line), 'x'));
  for (const auto& name : opts.print_env) {
    const char* v = std::getenv(name.c_str());
    Say(v ? "env " + name + "=" + v : "env " + name + " unset");
  }
  if (opts.print_cwd) Say("cwd " + std::filesystem::current_path().string());
  if (!opts.ready.empty()) Say(opts.ready);

  if (opts.exit_after_ms >= 0) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(opts.exit_after_ms));
      Finish(opts.exit_code);
    }).detach();
  }

  if (opts.tick_ms > 0) {
    std::thread([] {
      for (long n = 1;; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(opts.tick_ms));
        Say("tick " + std::to_string(n));
      }
    }).detach();
  }

  std::atomic<bool> stopping{false};
  std::string line;
  while (!opts.deaf && std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == opts.stop_command) {
      if (opts.ignore_stop) {
        Say("ignoring stop");
        continue;
      }
      if (stopping.exchange(true)) continue;
      Say("stopping server");
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(opts.stop_delay_ms));
        Finish(opts.stop_exit_code);
      }).detach();
    } else if (line.rfind("exit ", 0) == 0) {
      Finish(std::atoi(line.c_str() + 5));
    } else if (line.rfind("say ", 0) == 0) {
      Say(line.substr(4));
    } else if (!line.empty()) {
      Say("Unknown command: " + line);
    }
  }
  // The console went away: keep serving until told otherwise.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
