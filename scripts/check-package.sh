#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it:
# its control fields and contents (dpkg-deb --info/--contents), the systemd
# unit and desktop entry inside it, lintian (no errors), and that the
# packaged hv-agent, extracted to a scratch directory, runs -version.
#
#   scripts/check-package.sh [build-dir]     (default: build)
#
# Use a build without sanitizers (the package carries what the build made).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || { echo "check-package: $build is not a configured build directory" >&2; exit 2; }

fail() {
  echo "check-package: $*" >&2
  exit 1
}

version=$(sed -n 's/^HV_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no HV_VERSION in $build/CMakeCache.txt"
# Debian's form of it: build metadata dropped, a pre-release after "~".
deb_version=$(printf '%s' "$version" | sed -e 's/+.*$//' -e 's/^v//' -e 's/^\([0-9]*\.[0-9]*\.[0-9]*\)-/\1~/')
arch=$(dpkg --print-architecture)
deb="$build/hv-agent_${deb_version}_${arch}.deb"

echo "== package: building $deb"
rm -f "$deb"
cmake --build "$build" --target package >/dev/null
[ -f "$deb" ] || fail "cmake did not make $deb"

echo "== package: control fields"
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = hv-agent ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$deb_version" ] || fail "Version is $(field Version), want $deb_version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture), want $arch"
depends=$(field Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/^ *//' -e 's/[ (].*$//')
for lib in libc6 libstdc++6 libcurl4 libssl3 libarchive13 libwebkit2gtk-4.1-0; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
for name in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$name " <<<"$info" || fail "no executable $name script"
done

echo "== package: contents"
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/hv-agent ./usr/share/applications/hv-agent.desktop \
  ./usr/share/icons/hicolor/scalable/apps/hv-agent.svg ./lib/systemd/system/hv-agent.service \
  ./usr/share/doc/hv-agent/copyright ./usr/share/doc/hv-agent/changelog.gz ./usr/share/man/man1/hv-agent.1.gz \
  ./usr/lib/hv-agent/hv-agent-shell.so; do
  grep -Eq " $path$" <<<"$contents" || fail "missing $path"
done
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/hv-agent$' <<<"$contents" || fail "hv-agent is not root-owned 0755"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"

unit="$scratch/lib/systemd/system/hv-agent.service"
for line in 'ExecStart=/usr/bin/hv-agent -headless' 'Environment=ProgramData=/var/lib' 'Restart=always' 'RestartSec=5' \
  'KillSignal=SIGTERM' 'KillMode=process' 'WantedBy=multi-user.target' \
  'ConditionPathExists=/var/lib/Halvorn/identity/device-token.bin'; do
  grep -qxF "$line" "$unit" || fail "hv-agent.service lacks $line"
done
grep -qxF 'Exec=hv-agent' "$scratch/usr/share/applications/hv-agent.desktop" || fail "desktop entry does not run hv-agent"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$scratch/usr/share/applications/hv-agent.desktop" || fail "desktop entry is not valid"
fi
zcat "$scratch/usr/share/doc/hv-agent/changelog.gz" | head -1 | grep -qF "hv-agent ($deb_version)" ||
  fail "changelog does not start with version $deb_version"

echo "== package: lintian"
lintian --allow-root --fail-on error --tag-display-limit 0 "$deb"

echo "== package: the packaged program runs"
got=$("$scratch/usr/bin/hv-agent" -version)
[ "$got" = "$version" ] || fail "packaged hv-agent -version printed '$got', want '$version'"

echo "package ok: $deb"
