#!/usr/bin/env bash
# Installs every Debian package the agent needs to build and test, then the
# Windows program's libraries (scripts/windows-deps.sh builds their prefix
# from Debian's source packages when it is missing).
# Idempotent: prints nothing and changes nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache mold
  clang libclang-rt-14-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libcpp-httplib-dev libarchive-dev
  nlohmann-json3-dev libyaml-cpp-dev libre2-dev libssl-dev libfmt-dev
  libsystemd-dev dbus-daemon
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64 libz-mingw-w64-dev unicode-data patch perl  # the Windows dependency prefix (windows-deps.sh)
  wine64  # runs the Windows program and its tests
  wixl msitools  # builds and reads the Windows installer package
  zip unzip xz-utils tar zstd python3 python3-cryptography tzdata
  dpkg-dev lintian
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev librsvg2-bin
  xvfb xauth x11-utils xdotool imagemagick python3-gi
  chromium  # the page tests drive it with playwright-core (no browser download)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Java and Node may come from elsewhere than Debian: ask for the commands.
command -v java >/dev/null 2>&1 || missing+=(default-jre-headless)
# The runtime tests build a real runtime image with the JDK's jlink.
command -v jlink >/dev/null 2>&1 || missing+=(default-jdk-headless)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows program's prefix: found in the cache in a moment, else built
# (some 20 minutes on two cores); the script says what it builds on stderr.
$SUDO bash "$(dirname "$0")/windows-deps.sh" >/dev/null
