#!/usr/bin/env bash
# Installs every dependency, builds, and runs every test: the whole suite,
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a MinGW compile of the Windows sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install-deps.sh
if [ -f tests/node/package-lock.json ]; then
  npm ci --prefix tests/node --no-audit --no-fund --loglevel=error >/dev/null
fi

echo "== build"
cmake -S . -B build -G Ninja -DHV_TESTS=ON -DHV_BENCH=ON -DHV_SANITIZE=OFF >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600

echo "== tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DHV_SANITIZE=ON -DHV_TESTS=ON -DHV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 900

echo "== windows sources"
bash scripts/check-windows.sh
