#!/usr/bin/env bash
# Compiles the Windows sources of the platform layer with MinGW-w64
# (syntax only), so that the Windows code paths never rot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
mapfile -t files < <(cd "$root" && find src -path '*/windows/*.cc' -o -name '*_win.cc' | sort -u)
[ ${#files[@]} -eq 0 ] && exit 0
for f in "${files[@]}"; do
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 \
    -I"$root/src" "$root/$f"
done
echo "windows sources: ${#files[@]} checked"
