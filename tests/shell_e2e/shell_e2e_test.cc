// The desktop shell in a real window: the shell around a tiny page served by
// a real bridge (tests/shell_e2e/shell_demo.cc), on an Xvfb display, with a
// private session bus and, where a test wants one, a tray host's
// StatusNotifierWatcher stand-in (sni_watcher.py). The test looks at the
// window with the X tools (xwininfo, xprop, ImageMagick's import), calls the
// bridge like the page does (with the bootstrap cookie) and clicks the tray
// menu over D-Bus like a tray host does.
//
// Skipped when Xvfb, xwininfo, xprop, import, dbus-daemon or a Python with
// GObject introspection are missing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace hv::shelle2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kWindowPrefix = "hv-agent/agent/internal/ui/shell.Window.";

std::optional<fs::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What is missing to run the window tests ("" when nothing).
std::string MissingTools() {
  for (const char* tool : {"Xvfb", "xwininfo", "xprop", "import", "dbus-daemon"}) {
    if (!FindProgram(tool)) return tool;
  }
  if (testing::Run({kPython, "-c", "from gi.repository import Gio"}).status != 0) return "python3-gi";
  return "";
}

// The first line of `text` that starts with `prefix`, without the prefix.
std::optional<std::string> LineAfter(const std::string& text, const std::string& prefix) {
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

bool WaitLine(ChildProcess& child, const std::string& prefix) {
  return child.WaitFor(
      [&](const std::string& out, const std::string&) { return LineAfter(out, prefix).has_value(); });
}

using testing::Eventually;

// Processor time (user and system) of a process and its children so far.
long ProcessorMillis(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is field 3,
  // utime and stime are fields 14 and 15.
  std::stringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                             std::istream_iterator<std::string>()};
  long ticks = f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : 0;
  long millis = ticks * 1000 / ::sysconf(_SC_CLK_TCK);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; children >> child;) millis += ProcessorMillis(child);
  return millis;
}

// Pixels of the colours the page paints, in a screenshot of the display.
struct Shot {
  long background = 0;  // #0B0E14, the window's and the page's background
  long panel = 0;       // #A8DADC, the page's panel
  long black = 0;       // the bare root window
  long total = 0;
};

// The page as the page's own client reaches it: the bootstrap address gives
// the cookie, calls carry it.
class BridgeClient {
 public:
  explicit BridgeClient(const std::string& bootstrap_url) {
    std::smatch m;
    const std::regex form(R"(^http://(127\.\d+\.\d+\.\d+):(\d+)(/.*)$)");
    if (!std::regex_match(bootstrap_url, m, form)) return;
    host_ = m[1];
    port_ = std::stoi(m[2]);
    client_ = std::make_unique<httplib::Client>(host_, port_);
    client_->set_read_timeout(std::chrono::seconds(60));
    auto res = client_->Get(m[3].str());
    if (!res || res->status != 303) return;
    const std::string set_cookie = res->get_header_value("Set-Cookie");
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  }

  bool ok() const { return client_ != nullptr && !cookie_.empty(); }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Cookie() const { return cookie_; }

  // {"result": ...} or {"error": "..."}; a transport failure as an error.
  json Call(const std::string& method, const json& args = json::array()) {
    auto res =
        client_->Post("/bridge/call/" + method, {{"Cookie", cookie_}}, args.dump(), "application/json");
    if (!res) return json{{"error", "transport: " + httplib::to_string(res.error())}};
    return json::parse(res->body, nullptr, false);
  }

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = MissingTools(); !missing.empty())
      GTEST_SKIP() << missing << " is not installed";
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                    "1440x900x24", "-br", "-nolisten", "tcp"},
                                           Env{});
    ASSERT_TRUE(xvfb_->WaitFor([](const std::string& out, const std::string&) {
      return out.find('\n') != out.npos;
    })) << xvfb_->Err();
    display_ = ":" + xvfb_->Out().substr(0, xvfb_->Out().find('\n'));
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, Env{});
    ASSERT_TRUE(bus_->WaitFor([](const std::string& out, const std::string&) {
      return out.find('\n') != out.npos;
    })) << bus_->Err();
    bus_address_ = bus_->Out().substr(0, bus_->Out().find('\n'));
    fs::create_directories(BinDir());
  }

  void TearDown() override {
    demo_.reset();
    watcher_.reset();
    bus_.reset();
    xvfb_.reset();
  }

  using Env = std::map<std::string, std::optional<std::string>>;

  Env DesktopEnv() const {
    const char* path = std::getenv("PATH");
    return {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_RUNTIME_DIR", tmp_.Path().string()},
            {"TMPDIR", tmp_.Path().string()},
            // WebKit's caches and site data stay inside the test.
            {"XDG_CACHE_HOME", (tmp_.Path() / "cache").string()},
            {"XDG_DATA_HOME", (tmp_.Path() / "data").string()},
            {"XDG_CONFIG_HOME", (tmp_.Path() / "config").string()},
            // The private bus starts the accessibility bus on demand; on a
            // loaded machine its answer can come after GTK's wait, and
            // GTK's accessibility bridge then leaks what it had set up.
            // These tests drive the window through X and the tray host.
            {"NO_AT_BRIDGE", "1"},
            {"PATH", BinDir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }

  fs::path BinDir() const { return tmp_.Path() / "bin"; }

  void StartWatcher() {
    watcher_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{kPython, HV_SNI_WATCHER}, DesktopEnv());
    ASSERT_TRUE(WaitLine(*watcher_, "ready")) << watcher_->Out() << watcher_->Err();
  }

  // Starts the shell around the test page and waits for its first frame.
  void StartShell() {
    demo_ = std::make_unique<ChildProcess>(std::vector<std::string>{HV_SHELL_DEMO}, DesktopEnv());
    ASSERT_TRUE(WaitLine(*demo_, "bootstrap ")) << demo_->Err();
    bridge_ = std::make_unique<BridgeClient>(*LineAfter(demo_->Out(), "bootstrap "));
    ASSERT_TRUE(bridge_->ok());
    ASSERT_TRUE(WaitLine(*demo_, "painted ")) << demo_->Out() << demo_->Err();
    // The wall time depends on the machine's load; the processor time the
    // shell and its web processes spent until then does much less.
    std::printf("first paint (this build, under Xvfb): %s ms after Run began, %ld ms of processor time\n",
                LineAfter(demo_->Out(), "painted ")->c_str(), ProcessorMillis(demo_->Pid()));
    ASSERT_TRUE(Eventually([&] { return !WindowId().empty(); })) << Tool({"xwininfo", "-root", "-tree"});
    window_ = WindowId();
  }

  // A watcher command and its answer line (the part after "<word> ").
  std::string Ask(const std::string& command, const std::string& answer) {
    const std::size_t seen = watcher_->Out().size();
    watcher_->Write(command + "\n");
    std::string got;
    watcher_->WaitFor([&](const std::string& out, const std::string&) {
      const std::string fresh = out.substr(seen);
      if (auto a = LineAfter(fresh, answer + " ")) got = *a;
      if (auto e = LineAfter(fresh, "error ")) got = "error " + *e;
      return !got.empty();
    });
    return got;
  }

  std::string Tool(const std::vector<std::string>& argv) {
    testing::RunOptions options;
    options.env = DesktopEnv();
    std::vector<std::string> args = argv;
    args[0] = FindProgram(args[0]).value_or(args[0]);
    auto run = testing::Run(args, options);
    return run.out + run.err;
  }

  // The shell's main window: the top-level window called "Halvorn" that
  // has the main window's size (GTK also makes a small hidden leader window
  // of the same name).
  std::string WindowId() {
    std::stringstream lines(Tool({"xwininfo", "-root", "-children"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"Halvorn\"") != std::string::npos && line.find("1280x800") != std::string::npos) {
        std::stringstream words(line);
        std::string id;
        words >> id;
        return id;
      }
    }
    return "";
  }

  // The window's top-left corner on the screen.
  std::pair<int, int> Position() {
    const std::string info = Tool({"xwininfo", "-id", window_});
    auto x = LineAfter(info, "  Absolute upper-left X:  ");
    auto y = LineAfter(info, "  Absolute upper-left Y:  ");
    if (!x || !y) return {-1, -1};
    return {std::stoi(*x), std::stoi(*y)};
  }

  // The window's size.
  std::pair<int, int> Size() {
    const std::string info = Tool({"xwininfo", "-id", window_});
    auto w = LineAfter(info, "  Width: ");
    auto h = LineAfter(info, "  Height: ");
    if (!w || !h) return {-1, -1};
    return {std::stoi(*w), std::stoi(*h)};
  }

  std::string MapState() {
    return LineAfter(Tool({"xwininfo", "-id", window_}), "  Map State: ").value_or("");
  }

  // Takes a screenshot of the whole display; keeps it as `artefact` in the
  // build directory when given.
  Shot Screenshot(const std::string& artefact = "") {
    if (!artefact.empty())
      Tool({"import", "-window", "root", (fs::path(HV_ARTEFACT_DIR) / artefact).string()});
    const fs::path raw = tmp_.Path() / "shot.rgb";
    Tool({"import", "-window", "root", "-depth", "8", "rgb:" + raw.string()});
    const std::string pixels = testing::FileText(raw);
    Shot shot;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
      const std::array<unsigned char, 3> p{static_cast<unsigned char>(pixels[i]),
                                           static_cast<unsigned char>(pixels[i + 1]),
                                           static_cast<unsigned char>(pixels[i + 2])};
      ++shot.total;
      if (p == std::array<unsigned char, 3>{0x0B, 0x0E, 0x14}) ++shot.background;
      if (p == std::array<unsigned char, 3>{0xA8, 0xDA, 0xDC}) ++shot.panel;
      if (p == std::array<unsigned char, 3>{0, 0, 0}) ++shot.black;
    }
    return shot;
  }

  // The run ends with status 0 and says so.
  void ExpectRunEnded() {
    ASSERT_TRUE(WaitLine(*demo_, "run returned ")) << demo_->Out() << demo_->Err();
    EXPECT_EQ(LineAfter(demo_->Out(), "run returned "), "");
    EXPECT_EQ(demo_->Wait(), 0) << demo_->Err();
  }

  testing::TempDir tmp_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> watcher_;
  std::unique_ptr<ChildProcess> demo_;
  std::unique_ptr<BridgeClient> bridge_;
  std::string display_;
  std::string bus_address_;
  std::string window_;
};

TEST_F(ShellWindow, ShowsThePageInAFramelessWindowAndRegistersTheTrayIcon) {
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  ASSERT_NO_FATAL_FAILURE(StartShell());

  EXPECT_NE(demo_->Err().find("msg=\"desktop shell starting\" toolkit=\"GTK 3."), std::string::npos)
      << demo_->Err();
  EXPECT_NE(demo_->Err().find(", WebKitGTK 2."), std::string::npos) << demo_->Err();

  const std::string props =
      Tool({"xprop", "-id", window_, "_NET_WM_NAME", "WM_CLASS", "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"});
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Halvorn\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"hv-agent\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 1280 by 800"), std::string::npos) << props;
  // Motif hints: flags 0x2 (decorations given), decorations 0x0 (none).
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  // The application icon: the first image of _NET_WM_ICON is 256 x 256.
  const std::string icon = Tool({"xprop", "-id", window_, "-len", "8", "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (256 x 256):"), std::string::npos) << icon;
  EXPECT_EQ(MapState(), "IsViewable");

  const Shot shot = Screenshot("shell-window.png");
  // The window (1280 x 800) shows the page: its background and its panel
  // (600 x 300) are there, so the view is neither blank nor white.
  EXPECT_GT(shot.background, 1280L * 800 / 2) << "saved as shell-window.png";
  EXPECT_EQ(shot.panel, 600L * 300) << "saved as shell-window.png";

  ASSERT_TRUE(WaitLine(*watcher_, "registered ")) << watcher_->Out() << watcher_->Err();
  const json item = json::parse(Ask("props", "props"), nullptr, false);
  ASSERT_TRUE(item.is_object()) << item;
  EXPECT_EQ(item["Id"], "hv-agent");
  EXPECT_EQ(item["Title"], "Halvorn");
  EXPECT_EQ(item["Status"], "Active");
  ASSERT_TRUE(item["IconName"].is_string() && item["IconThemePath"].is_string()) << item;
  // The tray host reads the icon from the theme path: a 32 x 32 PNG.
  const std::string png = testing::FileText(fs::path(item["IconThemePath"].get<std::string>()) /
                                            (item["IconName"].get<std::string>() + ".png"));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8)) << "IHDR width and height";

  EXPECT_EQ(json::parse(Ask("menu", "menu"), nullptr, false),
            json::parse(R"([["Open Halvorn", "standard"], ["", "separator"], ["Quit", "standard"]])"));

  // "Quit" ends Run; the icon file goes with the shell.
  EXPECT_EQ(Ask("click Quit", "clicked"), "Quit");
  ExpectRunEnded();
  EXPECT_FALSE(fs::exists(item["IconThemePath"].get<std::string>()));
}

// The agent itself in its desktop mode: when the shell's application starts
// it calls the service's start-up hook, which registers the service as the
// gateway's command bridge and says so once; the tray's "Quit" ends it.
TEST_F(ShellWindow, DesktopAgentRegistersItsServiceWhenTheApplicationStarts) {
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  Env env = DesktopEnv();
  env["ProgramData"] = (tmp_.Path() / "programdata").string();
  env["SENTRY_DSN"] = std::nullopt;
  ChildProcess agent({HV_AGENT_BIN}, env, tmp_.Path().string());
  const std::string registered = "level=INFO msg=\"ui: registered as gateway command bridge\"\n";
  ASSERT_TRUE(agent.WaitErr(registered)) << agent.Err();
  ASSERT_TRUE(WaitLine(*watcher_, "registered ")) << watcher_->Out() << watcher_->Err();
  EXPECT_EQ(Ask("click Quit", "clicked"), "Quit");
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();

  const std::string err = agent.Err();
  const std::size_t at = err.find(registered);
  EXPECT_EQ(err.find(registered, at + 1), std::string::npos) << "said once: " << err;
  EXPECT_LT(err.find("msg=\"desktop shell starting\""), at) << err;
  // The whole record: time, level, message and nothing more.
  const std::size_t line_start = err.rfind('\n', at) + 1;
  EXPECT_TRUE(
      std::regex_match(err.substr(line_start, at + registered.size() - line_start - 1),
                       std::regex(R"(time=\S+ level=INFO msg="ui: registered as gateway command bridge")")))
      << err;
}

TEST_F(ShellWindow, HideLeavesTheTrayAndOpenBringsBackTheSamePage) {
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  ASSERT_NO_FATAL_FAILURE(StartShell());
  ASSERT_TRUE(WaitLine(*watcher_, "registered ")) << watcher_->Err();

  EXPECT_EQ(bridge_->Call(std::string(kWindowPrefix) + "Hide"), json({{"result", nullptr}}));
  ASSERT_TRUE(Eventually([&] { return MapState() == "IsUnMapped"; })) << MapState();
  const Shot hidden = Screenshot();
  EXPECT_EQ(hidden.background, 0);
  EXPECT_EQ(hidden.black, hidden.total) << "only the bare root window is left";

  EXPECT_EQ(Ask("click Open Halvorn", "clicked"), "Open Halvorn");
  ASSERT_TRUE(Eventually([&] { return MapState() == "IsViewable"; })) << MapState();
  ASSERT_TRUE(Eventually([&] { return Screenshot().panel == 600L * 300; }));
  // The page was not loaded again: it kept its state.
  EXPECT_EQ(bridge_->Call("test.State"), json({{"result", {{"loads", 1}, {"running", true}}}}));

  // Hidden again, then the tray host goes away: the window comes back where
  // the user can reach it.
  EXPECT_EQ(bridge_->Call(std::string(kWindowPrefix) + "Hide"), json({{"result", nullptr}}));
  ASSERT_TRUE(Eventually([&] { return MapState() == "IsUnMapped"; })) << MapState();
  watcher_.reset();
  ASSERT_TRUE(Eventually([&] { return MapState() == "IsViewable"; })) << MapState();
  EXPECT_NE(demo_->Err().find("msg=\"tray host gone\""), std::string::npos) << demo_->Err();

  EXPECT_EQ(bridge_->Call("test.RequestQuit"), json({{"result", true}}));
  ExpectRunEnded();
}

TEST_F(ShellWindow, WithoutATrayHostHideMinimisesAndRequestQuitEndsRun) {
  ASSERT_NO_FATAL_FAILURE(StartShell());

  // Minimising is the window manager's business (there is none here): the
  // window must stay mapped, not vanish where no tray can bring it back.
  for (const char* control : {"Hide", "Minimise", "ToggleMaximise", "StartDrag"}) {
    EXPECT_EQ(bridge_->Call(std::string(kWindowPrefix) + control), json({{"result", nullptr}})) << control;
  }
  EXPECT_EQ(bridge_->Call("test.State"), json({{"result", {{"loads", 1}, {"running", true}}}}));
  EXPECT_EQ(MapState(), "IsViewable");
  EXPECT_EQ(demo_->Err().find("tray host present"), std::string::npos) << demo_->Err();

  // The browser opener: https goes to xdg-open, detached; other addresses
  // are refused.
  const fs::path record = tmp_.Path() / "opened";
  {
    std::ofstream script(BinDir() / "xdg-open");
    script << "#!/bin/sh\necho \"$@\" > '" << record.string() << ".tmp' && mv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(BinDir() / "xdg-open", fs::perms::owner_all);
  EXPECT_EQ(bridge_->Call("test.OpenUrl", {"https://halvorn.com/link?code=1"}), json({{"result", nullptr}}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(testing::FileText(record), "https://halvorn.com/link?code=1\n");
  EXPECT_EQ(bridge_->Call("test.OpenUrl", {"http://halvorn.com/"}),
            json({{"error",
                   "ui: refusing to open \"http://halvorn.com/\": only https, or http to this computer"}}));

  // The exit function after an update hand-off, from a worker thread of the
  // bridge: Run returns and the program ends normally.
  EXPECT_EQ(bridge_->Call("test.RequestQuit"), json({{"result", true}}));
  ExpectRunEnded();
}

// Window calls that are running or queued when the shell quits all get an
// answer, and the program still ends: nothing waits for a UI thread that is
// gone.
TEST_F(ShellWindow, QuitWhileWindowCallsAreInFlightAnswersThemAll) {
  ASSERT_NO_FATAL_FAILURE(StartShell());
  std::vector<std::thread> callers;
  std::vector<std::vector<json>> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      // Each caller with its own connection; the first page's cookie serves
      // them all.
      auto client = std::make_unique<httplib::Client>(bridge_->Host(), bridge_->Port());
      client->set_read_timeout(std::chrono::seconds(60));
      for (int n = 0; n < 25; ++n) {
        auto res = client->Post("/bridge/call/" + std::string(kWindowPrefix) + "ToggleMaximise",
                                {{"Cookie", bridge_->Cookie()}}, "[]", "application/json");
        answers[i].push_back(res ? json::parse(res->body, nullptr, false) : json("gone"));
        if (!res) break;
      }
    });
  }
  EXPECT_EQ(bridge_->Call("test.RequestQuit"), json({{"result", true}}));
  for (auto& caller : callers) caller.join();
  ExpectRunEnded();
  for (const auto& list : answers) {
    for (const json& answer : list) {
      EXPECT_TRUE(answer == json({{"result", nullptr}}) ||
                  answer == json({{"error", "ui: not configured"}}) || answer == json("gone"))
          << answer;
    }
  }
}

// The page's title bar calls StartDrag from its mousedown handler; the move
// follows the real pointer (here moved with XTEST, with no window manager:
// GTK moves the window itself).
TEST_F(ShellWindow, StartDragMovesTheWindowWithThePointer) {
  if (!FindProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartShell());
  ASSERT_EQ(Position(), std::make_pair(0, 0));

  // A press on the page's panel (no drag area) does not move the window.
  Tool({"xdotool", "mousemove", "400", "300", "mousedown", "1"});
  Tool({"xdotool", "mousemove", "450", "350"});
  Tool({"xdotool", "mouseup", "1"});
  EXPECT_EQ(bridge_->Call("test.State"), json({{"result", {{"loads", 1}, {"running", true}}}}));
  EXPECT_EQ(Position(), std::make_pair(0, 0));

  // A press on the title bar does: the window follows the pointer while the
  // button is held.
  Tool({"xdotool", "mousemove", "100", "20", "mousedown", "1"});
  int step = 0;
  const bool moved = Eventually([&] {
    // The page's call reaches the shell a moment after the press: keep
    // moving the pointer until the window follows it.
    const std::string x = std::to_string(300 + (step++ % 2));
    Tool({"xdotool", "mousemove", x, "120"});
    const auto [wx, wy] = Position();
    return (wx == 200 || wx == 201) && wy == 100;
  });
  Tool({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(moved) << Position().first << "," << Position().second;

  // After the release the pointer moves alone.
  const auto at_release = Position();
  Tool({"xdotool", "mousemove", "700", "500"});
  EXPECT_EQ(bridge_->Call("test.State"), json({{"result", {{"loads", 1}, {"running", true}}}}));
  EXPECT_EQ(Position(), at_release);

  EXPECT_EQ(bridge_->Call("test.RequestQuit"), json({{"result", true}}));
  ExpectRunEnded();
}

// The frameless window is resized by its edges as a framed one would be:
// a press within a few pixels of the right edge, held while the pointer
// moves, widens it; a press further in does nothing to the size.
TEST_F(ShellWindow, EdgesResizeTheFramelessWindow) {
  if (!FindProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  ASSERT_NO_FATAL_FAILURE(StartShell());
  ASSERT_EQ(Size(), std::make_pair(1280, 800));

  Tool({"xdotool", "mousemove", "1260", "400", "mousedown", "1"});
  Tool({"xdotool", "mousemove", "1360", "400"});
  Tool({"xdotool", "mouseup", "1"});
  EXPECT_EQ(Size(), std::make_pair(1280, 800));

  Tool({"xdotool", "mousemove", "1278", "400", "mousedown", "1"});
  int step = 0;
  const bool resized = Eventually([&] {
    const std::string x = std::to_string(1378 + (step++ % 2));
    Tool({"xdotool", "mousemove", x, "400"});
    const int width = Size().first;
    return width >= 1379 && width <= 1381;
  });
  Tool({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(resized) << Size().first << "x" << Size().second;
  EXPECT_EQ(Size().second, 800);
  EXPECT_EQ(Position(), std::make_pair(0, 0));
  Screenshot("shell-window-resized.png");

  EXPECT_EQ(bridge_->Call("test.RequestQuit"), json({{"result", true}}));
  ExpectRunEnded();
}

// A right click shows none of the web view's own menu (Back, Forward,
// Reload would lead out of the page): no popup window appears.
TEST_F(ShellWindow, RightClickShowsNoMenuOfTheWebView) {
  if (!FindProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  ASSERT_NO_FATAL_FAILURE(StartShell());
  // Viewable windows of the display (a menu is one of its own).
  const auto popups = [&] {
    std::stringstream ids(Tool({"xdotool", "search", "--onlyvisible", "--name", ""}));
    int n = 0;
    for (std::string id; std::getline(ids, id);) n += !id.empty();
    return n;
  };
  const int before = popups();
  Tool({"xdotool", "mousemove", "400", "300", "click", "3"});
  // The menu of the web view, were it shown, opens as a viewable popup
  // window at once; a later left click would close it.
  EXPECT_FALSE(Eventually([&] { return popups() > before; }, std::chrono::milliseconds(1500)));
  Tool({"xdotool", "key", "Escape"});

  EXPECT_EQ(bridge_->Call("test.RequestQuit"), json({{"result", true}}));
  ExpectRunEnded();
}

}  // namespace
}  // namespace hv::shelle2e
