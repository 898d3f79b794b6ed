// The rules of the Windows shell's page window that need no desktop: where
// Edge is found, the command line it is given, when the default browser
// takes its place, and which windows are the page's. (The tray and Edge as
// whole programs: tests/tray_e2e.)
#include "shell/windows/app_window_win.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <set>
#include <string>
#include <vector>

namespace hv::shell::internal {
namespace {

namespace fs = std::filesystem;

const fs::path kX86Edge = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
const fs::path kEdge = L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";

TEST(FindEdge, AppPathsFirstThenProgramFiles) {
  struct Case {
    const char* name;
    std::vector<std::wstring> app_paths;
    std::set<std::wstring> files;
    std::optional<fs::path> want;
  };
  const std::vector<fs::path> program_files = {L"C:\\Program Files (x86)", L"C:\\Program Files"};
  const Case cases[] = {
      {"the registered program",
       {L"D:\\Edge\\msedge.exe"},
       {L"D:\\Edge\\msedge.exe", kX86Edge},
       L"D:\\Edge\\msedge.exe"},
      {"a quoted value with blanks around it",
       {L"  \"D:\\My Apps\\Edge\\msedge.exe\"\t"},
       {L"D:\\My Apps\\Edge\\msedge.exe"},
       L"D:\\My Apps\\Edge\\msedge.exe"},
      {"the file name in any case",
       {L"D:\\Edge\\MSEDGE.EXE"},
       {L"D:\\Edge\\MSEDGE.EXE"},
       L"D:\\Edge\\MSEDGE.EXE"},
      {"the user's key before the machine's",
       {L"D:\\User\\msedge.exe", L"D:\\Machine\\msedge.exe"},
       {L"D:\\User\\msedge.exe", L"D:\\Machine\\msedge.exe"},
       L"D:\\User\\msedge.exe"},
      {"a registered program that is gone: the next value",
       {L"D:\\Gone\\msedge.exe", L"D:\\Machine\\msedge.exe"},
       {L"D:\\Machine\\msedge.exe"},
       L"D:\\Machine\\msedge.exe"},
      {"a relative value is not taken", {L"msedge.exe"}, {L"msedge.exe", kEdge}, kEdge},
      {"a value naming another program is not taken",
       {L"D:\\Other\\chrome.exe"},
       {L"D:\\Other\\chrome.exe"},
       {}},
      {"a value with arguments is not a path",
       {L"\"D:\\Edge\\msedge.exe\" --flag"},
       {L"D:\\Edge\\msedge.exe"},
       {}},
      {"Program Files (x86) before Program Files", {}, {kX86Edge, kEdge}, kX86Edge},
      {"only Program Files", {}, {kEdge}, kEdge},
      {"no Edge anywhere", {L""}, {L"C:\\Program Files (x86)\\Microsoft\\Edge"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeFacts facts{.app_paths = c.app_paths,
                    .program_files = program_files,
                    .is_file = [&](const fs::path& p) { return c.files.count(p.native()) > 0; }};
    EXPECT_EQ(FindEdge(facts), c.want);
  }
}

TEST(FindEdge, AnUnknownProgramFilesFolderIsSkipped) {
  EdgeFacts facts{
      .app_paths = {}, .program_files = {fs::path(), L"C:\\Program Files"}, .is_file = [](const fs::path& p) {
        return p == kEdge || p == L"Microsoft\\Edge\\Application\\msedge.exe";
      }};
  EXPECT_EQ(FindEdge(facts), kEdge);
}

// The command line as Edge reads it back (Chromium parses its command line
// with CommandLineToArgvW).
std::vector<std::wstring> Argv(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  ::LocalFree(argv);
  return out;
}

TEST(EdgeCommandLine, EachArgumentComesBackWhole) {
  const std::string url = "http://127.4.5.6:50123/bridge/open?token=0123abcd";
  struct Case {
    fs::path edge;
    fs::path profile;
    std::vector<std::wstring> want;
  };
  const Case cases[] = {
      {kX86Edge,
       L"C:\\Users\\Jo Ann\\AppData\\Local\\Halvorn\\Edge",
       {kX86Edge.native(), L"--user-data-dir=C:\\Users\\Jo Ann\\AppData\\Local\\Halvorn\\Edge",
        L"--no-first-run", L"--no-default-browser-check",
        L"--app=http://127.4.5.6:50123/bridge/open?token=0123abcd"}},
      // A folder ending in a backslash (CommandLineToArgvW's rule for
      // backslashes before a quote), letters beyond ASCII. (Windows file
      // names hold no quotes; the program's name, which CommandLineToArgvW
      // reads without escapes, never needs one.)
      {L"D:\\Edge beta\\msedge.exe",
       L"C:\\Users\\J\u00f6rg\\Edge dir\\",
       {L"D:\\Edge beta\\msedge.exe", L"--user-data-dir=C:\\Users\\J\u00f6rg\\Edge dir\\", L"--no-first-run",
        L"--no-default-browser-check", L"--app=http://127.4.5.6:50123/bridge/open?token=0123abcd"}},
      {L"D:\\Edge\\msedge.exe",
       fs::path(),
       {L"D:\\Edge\\msedge.exe", L"--no-first-run", L"--no-default-browser-check",
        L"--app=http://127.4.5.6:50123/bridge/open?token=0123abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge.string());
    EXPECT_EQ(Argv(EdgeCommandLine(c.edge, c.profile, url)), c.want);
  }
}

TEST(EdgeCommandLine, AnAddressWithBlanksOrQuotesStaysOneArgument) {
  const std::vector<std::wstring> argv =
      Argv(EdgeCommandLine(kEdge, L"C:\\p", "http://127.0.0.1:1/?a=\"x y\"\\ --disable-web-security"));
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[4], L"--app=http://127.0.0.1:1/?a=\"x y\"\\ --disable-web-security");
}

// Records what OpenPage tried.
struct Recorder {
  std::optional<fs::path> edge;
  Error edge_err;
  Error browser_err;
  std::vector<std::wstring> edge_lines;
  std::vector<std::string> browser_urls;

  PageOpeners Openers() {
    return {
        .find_edge = [this] { return edge; },
        .start_edge =
            [this](const fs::path&, const std::wstring& line) {
              edge_lines.push_back(line);
              return edge_err;
            },
        .edge_profile = [] { return fs::path(L"C:\\Users\\u\\AppData\\Local\\Halvorn\\Edge"); },
        .open_browser =
            [this](std::string_view url) {
              browser_urls.emplace_back(url);
              return browser_err;
            },
    };
  }
};

TEST(OpenPage, EdgeWhenItStartsElseTheDefaultBrowser) {
  const std::string url = "http://127.9.8.7:4000/bridge/open?token=feed";
  struct Case {
    const char* name;
    std::optional<fs::path> edge;
    const char* edge_err;
    const char* browser_err;
    std::optional<fs::path> want;  // where it showed: Edge's path, or empty for the browser
    size_t edge_starts;
    size_t browser_opens;
    const char* want_err;  // when want is empty
    const char* want_warn;
  };
  const Case cases[] = {
      {"Edge starts", kX86Edge, "", "", kX86Edge, 1, 0, "", ""},
      {"no Edge", std::nullopt, "", "", fs::path(), 0, 1, "", "Microsoft Edge not found"},
      {"Edge does not start", kX86Edge, "Access is denied.", "", fs::path(), 1, 1, "",
       "did not start; opening the page in the default browser\" err=\"Access is denied.\""},
      {"neither", std::nullopt, "", "No application is associated", std::nullopt, 0, 1,
       "shell: the page did not open: Microsoft Edge is not installed; default browser: No application is "
       "associated",
       ""},
      {"Edge fails and no browser", kX86Edge, "Access is denied.", "No application is associated",
       std::nullopt, 1, 1,
       "shell: the page did not open: Access is denied.; default browser: No application is associated", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.edge = c.edge;
    rec.edge_err = *c.edge_err != '\0' ? Error(c.edge_err) : Error();
    rec.browser_err = *c.browser_err != '\0' ? Error(c.browser_err) : Error();
    std::string logged;
    log::Logger logger([&](std::string_view line) {
      logged += line;
      logged += '\n';
    });
    Result<PageShown> shown = OpenPage(url, rec.Openers(), logger);
    ASSERT_EQ(rec.edge_lines.size(), c.edge_starts);
    ASSERT_EQ(rec.browser_urls.size(), c.browser_opens);
    if (c.edge_starts > 0) {
      EXPECT_EQ(Argv(rec.edge_lines[0]).back(), L"--app=" + std::wstring(url.begin(), url.end()));
    }
    if (c.browser_opens > 0) {
      EXPECT_EQ(rec.browser_urls[0], url);
    }
    if (c.want) {
      ASSERT_TRUE(shown.ok()) << shown.error().message();
      EXPECT_EQ(shown->edge, *c.want);
    } else {
      ASSERT_FALSE(shown.ok());
      EXPECT_EQ(shown.error().message(), c.want_err);
    }
    EXPECT_NE(logged.find(c.want_warn), std::string::npos) << logged;
    EXPECT_EQ(logged.find("token="), std::string::npos) << "the one-time address is never logged: " << logged;
  }
}

TEST(IsPageWindow, OnlyEdgesAppWindowOfThePage) {
  const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    const char* title;
    std::string image;
    fs::path edge;
    bool want;
  };
  const Case cases[] = {
      {"Halvorn", edge, kX86Edge, true},
      // Windows' paths differ in case only: the same program.
      {"Halvorn", "c:\\program files (x86)\\microsoft\\edge\\application\\MSEDGE.EXE", kX86Edge, true},
      // A browser window of Edge with a tab of that title.
      {"Halvorn - Profile 1 - Microsoft\u200b Edge", edge, kX86Edge, false},
      {"Halvorn and 2 more pages - Work - Microsoft Edge", edge, kX86Edge, false},
      {"Other page", edge, kX86Edge, false},
      // Another program's window of that title.
      {"Halvorn", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", kX86Edge, false},
      {"Halvorn", "", kX86Edge, false},
      // The page in the default browser: no window of the user's is ours.
      {"Halvorn", edge, fs::path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " / " + c.image);
    EXPECT_EQ(IsPageWindow(c.title, c.image, c.edge), c.want);
  }
}

}  // namespace
}  // namespace hv::shell::internal
