#!/usr/bin/env python3
"""The agent's Windows installer packages, checked with msitools' msiinfo and
installed by Windows Installer under Wine, in a Wine prefix of this test's
own (so nothing it installs meets another test):

  msi_e2e.py --wine-run scripts/wine-run.sh --products msi_products_helper.exe
             --handoff msi_handoff_helper.exe --work DIR
             VERSION=PACKAGE...     (the build's package first, then newer ones)

1. Each package's tables: per machine, 64-bit, its version, the fixed
   upgrade code, the upgrade rows, the Start-menu shortcut, no restart.
2. msiexec /i /qn of the build's package: one product, per machine, its
   version; hv-agent.exe in "C:\\Program Files\\Halvorn" prints the agent's
   version; the shortcut is in the Start menu.
3. Each newer package replaces the installed one: still one product, the
   newer version, the installed program is the newer one.
4. The build's package, older now, is refused and changes nothing.
5. msiexec /x removes the product, its program, its folder and shortcut.
6. The agent's hand-off (msi_handoff_helper, which calls the agent's own
   LaunchInstaller and ends at once) installs the build's package from a
   folder whose name has a space, and then hands over the newest package,
   which replaces it: msiexec ran detached and outlived the helper.

Wine differs from Windows where noted below (look for "Wine:").
"""
import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

# The upgrade code of every package of the agent (packaging/windows/hv-agent.wxs).
# It must never change: Windows Installer knows the product by it.
UPGRADE_CODE = "{1BCA888E-E4F0-46D7-AF8F-817A9CF5CC14}"
# Windows Installer's "fatal error during installation", which also ends an
# install refused by a launch condition. Wine: the status reaches this test
# through a POSIX exit status, so only its low 8 bits.
ERROR_INSTALL_FAILURE = 1603
SHORTCUT = "Halvorn Agent.lnk"

failures = 0


def check(ok, what):
    global failures
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures += 1
    return ok


def msi_version(version):
    """The package version of an agent version (packaging/windows/msi.cmake)."""
    core = version.lstrip("v").split("+")[0].split("-")[0]
    return core


def windows_path(path):
    """A Unix path as Wine's Z: drive shows it."""
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    def __init__(self, wine_run, prefix):
        self.wine_run = wine_run
        self.prefix = prefix
        self.env = dict(os.environ)
        # No menu entries on the host for the shortcuts Wine installs, and no
        # windows on a developer's desktop (msiexec /passive shows a progress
        # bar): Wine's null display driver.
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml,winemenubuilder.exe="
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["WINEPREFIX"] = str(prefix)
        self.wineserver = Path(self.env.get("HV_WINE", "/usr/lib/wine/wine64")).parent / "wineserver"

    def run(self, *args):
        r = subprocess.run([self.wine_run, "--prefix", str(self.prefix), *map(str, args)], env=self.env,
                           capture_output=True, text=True)
        return r.returncode, r.stdout.replace("\r\n", "\n")

    def settle(self):
        """Waits until every program of the prefix has ended (also the ones
        they started, such as a detached msiexec)."""
        subprocess.run([str(self.wineserver), "-w"], env=self.env, check=True)

    def stop(self):
        subprocess.run([str(self.wineserver), "-k"], env=self.env)

    def drive_c(self):
        return self.prefix / "drive_c"


class Package:
    def __init__(self, version, path):
        self.version = version
        self.path = Path(path)

    def table(self, name):
        out = subprocess.run(["msiinfo", "export", str(self.path), name], capture_output=True, text=True,
                             check=True).stdout
        # Three header lines (columns, types, table and keys), then the rows.
        return [line.rstrip("\r").split("\t") for line in out.splitlines()[3:]]

    def properties(self):
        return {row[0]: row[1] for row in self.table("Property")}


def check_tables(pkg):
    print(f"== tables of {pkg.path.name}")
    props = pkg.properties()
    want = {"ProductName": "Halvorn Agent", "Manufacturer": "Halvorn", "ALLUSERS": "1",
            "ProductVersion": msi_version(pkg.version), "UpgradeCode": UPGRADE_CODE, "REBOOT": "ReallySuppress"}
    for key, value in want.items():
        check(props.get(key) == value, f"property {key} is {value!r} (got {props.get(key)!r})")
    summary = subprocess.run(["msiinfo", "suminfo", str(pkg.path)], capture_output=True, text=True,
                             check=True).stdout
    check("Template: x64;1033" in summary.splitlines(), "a package for 64-bit Windows (Template x64;1033)")
    check(f"Subject: Halvorn Agent {pkg.version}" in summary.splitlines(), "the agent's version in its subject")

    directories = {row[0]: (row[1], row[2]) for row in pkg.table("Directory")}
    check(directories.get("INSTALLDIR") == ("ProgramFiles64Folder", "Halvorn"),
          "installs into Program Files (64-bit)\\Halvorn")
    files = pkg.table("File")
    check([(f[0], f[1], f[2]) for f in files] == [("hv_agent.exe", "Program", "hv-agent.exe")],
          "holds hv-agent.exe alone")
    component = {row[0]: row for row in pkg.table("Component")}.get("Program")
    check(component is not None and int(component[3]) & 256 != 0 and component[5] == "hv_agent.exe",
          "its component is 64-bit with the program as key path")
    shortcuts = pkg.table("Shortcut")
    check(len(shortcuts) == 1 and shortcuts[0][1] == "ProgramMenuFolder" and shortcuts[0][4] == "[#hv_agent.exe]",
          "one Start-menu shortcut to the installed program (not advertised)")

    # FindRelatedProducts: every version up to this one (the next version,
    # exclusive) is replaced; a newer one is only detected, and refused.
    upgrade = sorted((row[1], row[2], int(row[4]), row[6]) for row in pkg.table("Upgrade"))
    major, minor, build = map(int, msi_version(pkg.version).split("."))
    want_upgrade = sorted([("0.0.0", f"{major}.{minor}.{build + 1}", 256, "HV_REPLACED_PRODUCTS"),
                           (msi_version(pkg.version), "", 2, "HV_NEWER_PRODUCT")])
    check(upgrade == want_upgrade, f"upgrade rows {want_upgrade} (got {upgrade})")
    conditions = pkg.table("LaunchCondition")
    check([c[0] for c in conditions] == ["NOT HV_NEWER_PRODUCT OR Installed"], "a newer product stops the install")
    sequence = {row[0]: int(row[2]) for row in pkg.table("InstallExecuteSequence")}
    check(sequence.get("InstallValidate", 0) < sequence.get("RemoveExistingProducts", -1)
          < sequence.get("InstallInitialize", 0),
          "the replaced product is removed before the new one is installed")


class Machine:
    """What one Wine prefix has installed."""

    def __init__(self, wine, products_helper):
        self.wine = wine
        self.products_helper = products_helper
        self.install_dir = wine.drive_c() / "Program Files" / "Halvorn"

    def products(self):
        self.wine.settle()
        status, out = self.wine.run(self.products_helper, UPGRADE_CODE)
        check(status == 0, "Windows Installer lists the agent's products")
        return [tuple(line.split()) for line in out.splitlines() if line.strip()]

    def program_version(self):
        status, out = self.wine.run(r"C:\Program Files\Halvorn\hv-agent.exe", "-version")
        return out.strip() if status == 0 else f"(exit status {status})"

    def shortcuts(self):
        # Windows puts a per-machine package's ProgramMenuFolder shortcut in
        # the Start menu of all users (C:\ProgramData\...). Wine: in the
        # user's own, although the package is per machine (ALLUSERS=1, above).
        c = self.wine.drive_c()
        places = [c / "ProgramData/Microsoft/Windows/Start Menu/Programs"]
        places += list(c.glob("users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"))
        return [p / SHORTCUT for p in places if (p / SHORTCUT).is_file()]

    def expect_installed(self, pkg, program_version):
        products = self.products()
        versions = [(p[1], p[2]) for p in products]
        check(versions == [(msi_version(pkg.version), "machine")],
              f"one product, version {msi_version(pkg.version)}, per machine (got {products})")
        check((self.install_dir / "hv-agent.exe").is_file(), "hv-agent.exe in C:\\Program Files\\Halvorn")
        check(not (self.wine.drive_c() / "Program Files (x86)" / "Halvorn").exists(),
              "nothing in the 32-bit Program Files")
        got = self.program_version()
        check(got == program_version, f"the installed hv-agent.exe -version prints {program_version} (got {got!r})")
        shortcuts = self.shortcuts()
        if check(len(shortcuts) == 1, f"one shortcut {SHORTCUT} in a Start menu (found {shortcuts})"):
            link = shortcuts[0].read_bytes()
            check(b"hv-agent.exe" in link or "hv-agent.exe".encode("utf-16-le") in link,
                  "the shortcut leads to hv-agent.exe")
        return products

    def expect_nothing(self):
        products = self.products()
        check(products == [], f"no product left (got {products})")
        check(not self.install_dir.exists(), "C:\\Program Files\\Halvorn is gone")
        check(self.shortcuts() == [], "the shortcut is gone")


def msiexec(wine, action, pkg):
    status, _ = wine.run("msiexec", action, windows_path(pkg.path), "/qn")
    wine.settle()
    return status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--products", required=True)
    ap.add_argument("--handoff", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("packages", nargs="+", help="VERSION=PACKAGE, the build's first, then newer ones")
    args = ap.parse_args()
    packages = [Package(*p.split("=", 1)) for p in args.packages]
    build, newer = packages[0], packages[1:]
    if not newer:
        print("msi_e2e: no newer package given", file=sys.stderr)
        return 2

    for pkg in packages:
        check_tables(pkg)

    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    wine = Wine(args.wine_run, work / "prefix")
    try:
        machine = Machine(wine, args.products)

        print(f"== msiexec /i {build.path.name} /qn")
        check(msiexec(wine, "/i", build) == 0, "installs")
        first = machine.expect_installed(build, build.version)

        installed = first
        for pkg in newer:
            print(f"== msiexec /i {pkg.path.name} /qn over {build.version}")
            check(msiexec(wine, "/i", pkg) == 0, "installs")
            now = machine.expect_installed(pkg, pkg.version)
            check(now and installed and now[0][0] != installed[0][0], "a new product replaced the old one")
            installed = now
        newest = newer[-1]

        print(f"== msiexec /i {build.path.name} /qn over the newer {newest.version}")
        check(msiexec(wine, "/i", build) == ERROR_INSTALL_FAILURE % 256, "is refused (1603)")
        machine.expect_installed(newest, newest.version)

        print(f"== msiexec /x {newest.path.name} /qn")
        check(msiexec(wine, "/x", newest) == 0, "uninstalls")
        machine.expect_nothing()

        # The hand-off names msiexec by %SystemRoot%\System32\msiexec.exe and
        # quotes the package's path; the folder's name has a space.
        staged = wine.drive_c() / "hv update"
        staged.mkdir()
        for pkg, program_version in ((build, build.version), (newest, newest.version)):
            print(f"== the agent's hand-off of {pkg.path.name}")
            copy = staged / pkg.path.name
            shutil.copyfile(pkg.path, copy)
            status, _ = wine.run(args.handoff, "C:\\hv update\\" + pkg.path.name)
            check(status == 0, "the hand-off starts msiexec and returns")
            # The helper has ended; msiexec, detached, goes on alone and
            # settle() waits for it.
            machine.expect_installed(pkg, program_version)
    finally:
        wine.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("msi_e2e: " + ("all checks passed" if failures == 0 else f"{failures} check(s) failed"))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
