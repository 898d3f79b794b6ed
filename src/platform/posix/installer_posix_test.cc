/*
 * Tests the self-update hand-off on Linux, from the private download directory and the package
 * digest to the session check, the manual command and the launch through xdg-open. The launch
 * tests put a shell script named xdg-open in a temporary directory and point PATH at it. They then
 * wait for a file the script writes, because the opener is not a child of the test and cannot be
 * waited for as a process. Environment and working directory belong to the whole process, so a
 * test that changes them puts them back or clears them for the next one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "platform/installer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// The mode is set in a second step because fs::permissions, unlike file creation, is not subject
// to the umask: 0755 comes out as exactly 0755.
void Write(const fs::path& p, const std::string& data, int mode = 0644) {
  // The stream is a temporary, closed at the end of this statement. A script must no longer be
  // open for writing when it is executed, or exec fails with "text file busy".
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// A file that cannot be opened reads as empty text, so callers wait for it first.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for a file the detached opener writes; the opener runs on its own
// and may finish after LaunchInstaller has returned.
bool WaitForFile(const fs::path& p) {
  // The steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PackageFileName, NamesTheDebianPackage) {
  EXPECT_EQ(kPackageKind, "deb");
  EXPECT_EQ(PackageFileName("1.2.3-rc.1"), "hv-agent-1.2.3-rc.1.deb");
  EXPECT_EQ(kDefaultManifestPath, "/agent/linux/manifest.json");
}

TEST(DefaultUpdateDir, UnderTheDataDirectory) {
  testing::TempDir d;
  ::setenv("ProgramData", d.Path().c_str(), 1);
  // DefaultUpdateDir adds only the last part; the rest of the path comes from AgentDataDir.
  EXPECT_EQ(DefaultUpdateDir(), d.Path() / "Halvorn" / "updates");
  ::unsetenv("ProgramData");
}

// xdg-open installs nothing where no desktop can ask the user: without a
// display, or in the system's service (whose INVOCATION_ID a user's own
// service manager also sets, but together with MANAGERPID).
TEST(CheckInstallerHandOff, NeedsADesktopSessionOutsideTheSystemService) {
  using Var = std::optional<std::string>;
  struct Case {
    std::string name;
    Var display, wayland_display, invocation_id, manager_pid;
    std::string error;  // empty: a hand-off can install
  };
  // An empty variable counts like an unset one, which the rows with "" check. The service test
  // comes before the display test, so the last two rows get the service error whether or not a
  // display is set.
  const std::vector<Case> cases = {
      {"X display", ":0", std::nullopt, std::nullopt, std::nullopt, ""},
      {"Wayland display", std::nullopt, "wayland-0", std::nullopt, std::nullopt, ""},
      {"both", ":1", "wayland-1", std::nullopt, std::nullopt, ""},
      {"a user's own service in a session", ":0", std::nullopt, "5f2a", "1650", ""},
      {"no display", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "no desktop session"},
      {"empty displays", "", "", std::nullopt, std::nullopt, "no desktop session"},
      {"a user's own service without a session", std::nullopt, std::nullopt, "5f2a", "1650",
       "no desktop session"},
      {"the system service", std::nullopt, std::nullopt, "5f2a", std::nullopt,
       "the agent runs as a system service"},
      {"the system service given a display", ":0", "wayland-0", "5f2a", "",
       "the agent runs as a system service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv display("DISPLAY", c.display);
    testing::ScopedEnv wayland_display("WAYLAND_DISPLAY", c.wayland_display);
    testing::ScopedEnv invocation_id("INVOCATION_ID", c.invocation_id);
    testing::ScopedEnv manager_pid("MANAGERPID", c.manager_pid);
    // Success has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(CheckInstallerHandOff().message(), c.error);
  }
}

TEST(ManualInstallCommand, AptInThePackagesDirectory) {
  // Both words hold only characters ShellWord leaves plain, so nothing is quoted. The "./" makes
  // apt take the argument as a file, not as the name of a package in its sources.
  EXPECT_EQ(ManualInstallCommand("/var/lib/Halvorn/updates/hv-agent-1.2.0.deb"),
            "cd /var/lib/Halvorn/updates && sudo apt install ./hv-agent-1.2.0.deb");
  // Words the shell would split or expand are quoted.
  EXPECT_EQ(ManualInstallCommand("/home/sam/My Data/it's/hv-agent-1.2.0.deb"),
            "cd '/home/sam/My Data/it'\\''s' && sudo apt install ./hv-agent-1.2.0.deb");
  // The dollar sign and the space are outside the plain set. The "./" goes through ShellWord
  // together with the file name and so ends up inside the quotes.
  EXPECT_EQ(ManualInstallCommand("/data/$HOME/hv agent.deb"),
            "cd '/data/$HOME' && sudo apt install './hv agent.deb'");
  testing::TempDir d;
  const fs::path cwd = fs::current_path();
  fs::current_path(d.Path());
  // Only the text of the path is used: neither the directory nor the package exists here.
  const std::string relative = ManualInstallCommand("updates/hv-agent-1.2.0.deb");
  // Put back before the check and before the temporary directory goes away, so later tests do not
  // start in a removed directory.
  fs::current_path(cwd);
  EXPECT_EQ(relative, "cd " + (d.Path() / "updates").string() + " && sudo apt install ./hv-agent-1.2.0.deb");
}

TEST(LaunchInstaller, HandsThePackageToXdgOpenDetached) {
  testing::TempDir d;
  const fs::path bin = d.Path() / "bin";
  fs::create_directories(bin);
  // The script fills record.tmp and then renames it. WaitForFile looks only for existence, so
  // writing to the final name directly could let the test read half a record.
  const fs::path record = d.Path() / "record";
  // The stand-in records its arguments, its session and where
  // its standard streams lead; the last line is written last.
  Write(bin / "xdg-open",
        "#!/bin/sh\n"
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
        "{\n"
        "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
        "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
        "  echo \"stdin=$in\"; echo \"stdout=$out\"; echo \"stderr=$err\"\n"
        "} > '" +
            record.string() +
            ".tmp'\n"
            "mv '" +
            record.string() + ".tmp' '" + record.string() + "'\n",
        0755);
  const fs::path pkg = d.Path() / "updates" / "hv-agent-1.2.0.deb";
  fs::create_directories(pkg.parent_path());
  Write(pkg, "package");

  // The missing first directory shows that the search moves on. The system directories stay in the
  // list because the script itself needs readlink, cut and mv.
  testing::ScopedEnv path("PATH", "/nonexistent:" + bin.string() + ":/usr/bin:/bin");
  // No error means only that exec succeeded; the script may still be running, hence the wait
  // below.
  ASSERT_FALSE(LaunchInstaller(pkg));
  ASSERT_TRUE(WaitForFile(record));
  const std::string got = Read(record);
  EXPECT_NE(got.find("arg=" + pkg.string() + "\n"), std::string::npos) << got;
  // The search starts just past the first "arg=", so a hit would be a second argument.
  EXPECT_EQ(got.find("arg=", got.find("arg=") + 1), std::string::npos) << "one argument only: " << got;
  EXPECT_NE(got.find("stdin=/dev/null\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stdout=/dev/null\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stderr=/dev/null\n"), std::string::npos) << got;
  // Field 6 of /proc/PID/stat is the session id. The intermediate process calls setsid before it
  // forks the opener, so the id must differ from the test's own.
  EXPECT_EQ(got.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos)
      << "the opener must run in a session of its own: " << got;
}

TEST(LaunchInstaller, RelativePackagePathIsMadeAbsolute) {
  testing::TempDir d;
  const fs::path bin = d.Path() / "bin";
  fs::create_directories(bin);
  const fs::path record = d.Path() / "record";
  Write(bin / "xdg-open",
        "#!/bin/sh\necho \"$1\" > '" + record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
            record.string() + "'\n",
        0755);
  Write(d.Path() / "pkg.deb", "package");
  const fs::path cwd = fs::current_path();
  fs::current_path(d.Path());
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  Error e = LaunchInstaller("pkg.deb");
  // The path is made absolute before the fork, so the directory can be put back without waiting
  // for the opener.
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.message();
  ASSERT_TRUE(WaitForFile(record));
  EXPECT_EQ(Read(record), (d.Path() / "pkg.deb").string() + "\n");
}

TEST(LaunchInstaller, Failures) {
  testing::TempDir d;
  Write(d.Path() / "pkg.deb", "package");
  {
    // Not on PATH; a directory or a file without the execute bit does not count.
    fs::create_directories(d.Path() / "a" / "xdg-open");
    fs::create_directories(d.Path() / "b");
    // Without an execute bit Linux refuses X_OK even to root, so this case also holds when the
    // tests run as root.
    Write(d.Path() / "b" / "xdg-open", "#!/bin/sh\n", 0644);
    // No system directory is in the list, otherwise an installed xdg-open would be found and
    // started.
    const std::string list = (d.Path() / "a").string() + ":" + (d.Path() / "b").string();
    testing::ScopedEnv path("PATH", list);
    Error e = LaunchInstaller(d.Path() / "pkg.deb");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "xdg-open not found at " + list + ": exec: \"xdg-open\": executable file not found in $PATH");
  }
  {
    // Found but cannot start: its interpreter is missing.
    fs::create_directories(d.Path() / "c");
    // LookPath accepts this file, as it is regular and executable. Only execv fails, with ENOENT
    // for the interpreter; the opener sends that number through the pipe and the parent turns it
    // into the message, which names the script.
    Write(d.Path() / "c" / "xdg-open", "#!/nonexistent/interpreter\n", 0755);
    testing::ScopedEnv path("PATH", (d.Path() / "c").string());
    Error e = LaunchInstaller(d.Path() / "pkg.deb");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "fork/exec " + (d.Path() / "c" / "xdg-open").string() + ": no such file or directory");
  }
}

TEST(PackageSha256, RegularFilesOnly) {
  testing::TempDir d;
  const fs::path pkg = d.Path() / "p.deb";
  Write(pkg, "content");
  auto sum = PackageSha256(pkg);
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(*sum, DigestHex(DigestAlgo::kSha256, "content"));

  const fs::path link = d.Path() / "link.deb";
  fs::create_symlink(pkg, link);
  // O_NOFOLLOW makes open fail with ELOOP, although the link leads to a good package.
  EXPECT_EQ(PackageSha256(link).error().message(),
            "open " + link.string() + ": too many levels of symbolic links");

  const fs::path fifo = d.Path() / "fifo.deb";
  // The FIFO has no writer, so a plain open for reading would block here; with O_NONBLOCK it
  // succeeds and the file type check refuses it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(PackageSha256(fifo).error().message(), "open " + fifo.string() + ": not a regular file");

  // A directory can be opened for reading, so it too is caught by the type check and not by open.
  EXPECT_EQ(PackageSha256(d.Path()).error().message(), "open " + d.Path().string() + ": not a regular file");
  const fs::path missing = d.Path() / "missing.deb";
  EXPECT_EQ(PackageSha256(missing).error().message(),
            "open " + missing.string() + ": no such file or directory");
}

TEST(MakeUpdateDir, PrivateRealDirectory) {
  testing::TempDir d;
  // Neither level exists yet, so this covers the parent made by MakeDirs and the last directory
  // made with mkdir.
  const fs::path dir = d.Path() / "Halvorn" / "updates";
  ASSERT_FALSE(MakeUpdateDir(dir));
  struct stat st {};
  // lstat does not follow links, so this proves that the name itself is a directory.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(dir.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the parents keep the usual mode

  // An existing directory with wider rights is accepted, as mkdir's EEXIST is tolerated, and is
  // narrowed from 0775 to 0700.
  fs::permissions(dir, fs::perms(0775), fs::perm_options::replace);
  ASSERT_FALSE(MakeUpdateDir(dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const fs::path target = d.Path() / "target";
  fs::create_directories(target);
  // Set outright so that the later comparison does not depend on the umask.
  fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
  const fs::path link = d.Path() / "link";
  fs::create_symlink(target, link);
  EXPECT_EQ(MakeUpdateDir(link).message(), "mkdir " + link.string() + ": exists and is not a directory");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // untouched through the link

  const fs::path file = d.Path() / "file";
  Write(file, "x");
  // mkdir reports EEXIST for a plain file as well; it is the open with O_DIRECTORY that then turns
  // it down.
  EXPECT_EQ(MakeUpdateDir(file).message(), "mkdir " + file.string() + ": exists and is not a directory");

  // A directory of another user is refused (the tests run as root; give it away).
  if (::geteuid() == 0) {
    const fs::path foreign = d.Path() / "foreign";
    fs::create_directories(foreign);
    // Giving a directory away needs root, hence the condition. MakeUpdateDir compares the owner
    // with the effective uid, here 12345 against 0, before it would change the mode.
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(MakeUpdateDir(foreign).message(),
              "mkdir " + foreign.string() + ": owned by another user (uid 12345)");
  }
}

}  // namespace
}  // namespace hv::platform
