#!/usr/bin/env bash
# Installs every dependency, builds, and runs every test.
#
# The tests are built once, instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the whole suite runs in that build; a test
# that skips fails the run unless HV_ALLOW_SKIP=1. The optimised agent and
# the benchmarks are built on their own (no test is compiled twice), and the
# agent is packaged as a .deb that is checked. The whole tree, tests and
# benchmarks included, is compiled once more with clang (not run), so that it
# builds with both compilers. Every fuzz target gets a short smoke run with
# clang. Last, the Windows program and its tests are cross-built with
# MinGW-w64 and the tests run under Wine. Warnings are errors in every build
# (HV_WERROR). Each stage prints its wall time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
# Paths relative to the checkout and no build directory in the hash, so a
# compiler cache (when present) is shared between clones at other paths.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=true

timings=()
stage() {
  local name=$1 start end
  shift
  echo "== $name"
  start=$(date +%s)
  "$@"
  end=$(date +%s)
  timings+=("$(printf '%-20s %5d s' "$name" $((end - start)))")
  echo "== $name: $((end - start)) s"
}

dependencies() {
  bash scripts/install-deps.sh
  if [ -f tests/node/package-lock.json ]; then
    npm ci --prefix tests/node --no-audit --no-fund --loglevel=error >/dev/null
  fi
}

build_tests() {
  cmake -S . -B build-asan -G Ninja -DHV_SANITIZE=ON -DHV_TESTS=ON -DHV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DHV_WERROR=ON
  cmake --build build-asan -j"$jobs"
}

# The front end's unit tests (Vitest). The sanitized build has already run
# npm ci for web/ (only when its lock file changed).
web_tests() {
  if [ ! -d web/node_modules ]; then
    npm ci --prefix web --no-audit --no-fund --loglevel=error >/dev/null
  fi
  npm --prefix web run --silent test
}

# CTest counts a skipped test (GTEST_SKIP, a Node test's skip) as "Not Run"
# and passes; the results file lists them, and they fail the run unless
# HV_ALLOW_SKIP=1.
run_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_checked build-asan
}

# Runs the tests of a build tree and fails on a failed or skipped test.
ctest_checked() {
  local results=$root/$1/test-results.xml status=0
  rm -f "$results"
  ctest --test-dir "$1" -j"$jobs" --no-tests=error --output-on-failure --timeout 900 --output-junit "$results" || status=$?
  python3 scripts/check-skips.py "$results" || status=1
  return "$status"
}

build_release() {
  cmake -S . -B build -G Ninja -DHV_SANITIZE=OFF -DHV_TESTS=OFF -DHV_BENCH=ON -DHV_WERROR=ON
  cmake --build build -j"$jobs"
  ./build/hv-agent -version
}

# Everything once more with clang, unoptimised and without debug information
# (the build type None adds no flags): compiled and linked, not run.
build_clang() {
  CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=None -DHV_WERROR=ON \
    -DHV_SANITIZE=OFF -DHV_TESTS=ON -DHV_BENCH=ON
  cmake --build build-clang -j"$jobs"
}

package() {
  bash scripts/check-package.sh build
}

fuzz_smoke() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DHV_FUZZ=ON -DHV_TESTS=OFF -DHV_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON
  local targets=() dir name
  for dir in fuzz/*/; do
    name=$(basename "$dir")
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$name")
  done
  cmake --build build-fuzz -j"$jobs" --target "${targets[@]/%/_fuzz}"
  # Each target from its seed corpus (the recipes: the built-in ones), with
  # a fixed seed and at most 2000 inputs or 12 seconds: enough to show it
  # still builds, runs and finds nothing on known shapes. New inputs go to a
  # scratch folder, never into the tree.
  local scratch seeds
  for name in "${targets[@]}"; do
    scratch=$(mktemp -d)
    seeds=fuzz/$name/corpus
    [ "$name" = recipespec ] && seeds=recipes
    echo "-- $name"
    ./build-fuzz/fuzz/"$name"/"$name"_fuzz -seed=1 -runs=2000 -max_total_time=12 -timeout=20 \
      -artifact_prefix="$scratch/" "$scratch" "$seeds" 2>&1 | tail -n 1
    rm -rf "$scratch"
  done
}

# The Windows program with every module and its tests, against the static
# prefix of scripts/windows-deps.sh (scripts/install-deps.sh built it). The
# toolchain runs the test programs under Wine (scripts/wine-run.sh, one Wine
# prefix in the build tree); the page is the placeholder, which no Windows
# test looks at.
build_windows() {
  local prefix
  prefix=$(bash scripts/windows-deps.sh)
  cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DHV_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DHV_WEB=OFF -DHV_TESTS=ON -DHV_BENCH=OFF -DHV_WERROR=ON
  cmake --build build-windows -j"$jobs"
}

stage dependencies dependencies
stage "build (sanitized)" build_tests
stage "web tests" web_tests
stage tests run_tests
stage "build (release)" build_release
stage package package
stage "build (clang)" build_clang
stage "fuzz smoke" fuzz_smoke
stage "build (windows)" build_windows
stage "windows tests" ctest_checked build-windows

echo "== stage times"
printf '%s\n' "${timings[@]}"
