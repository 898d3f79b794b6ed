#!/usr/bin/env bash
# Builds the libraries of the Windows program for MinGW-w64 from Debian's own
# source packages, of the versions the Linux build uses, into a prefix of
# static libraries kept outside the clone:
#
#   /var/cache/hv-agent/mingw-<key>   (HV_WINDOWS_CACHE overrides the parent)
#
# The key hashes this script, its patches, the toolchain file, the compiler
# and the source versions, so a change to any of them builds a new prefix
# (prefixes of other keys are left alone: another checkout may use them).
# Prints the prefix's path on standard output; everything else goes to
# standard error. Nothing is downloaded but Debian's source packages.
#
# Only what the program links is built: the TLS variant of gRPC without xDS,
# no code generators, tools, tests or documentation; each package builds
# with all cores (HV_WINDOWS_JOBS overrides) and -O2, as Debian builds them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${HV_WINDOWS_CACHE:-/var/cache/hv-agent}
jobs=${HV_WINDOWS_JOBS:-$(nproc)}
patches=$root/scripts/windows-patches
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix

# The source packages, in build order.
sources=(zlib xz-utils openssl curl libarchive yaml-cpp fmtlib nlohmann-json3 cpp-httplib googletest re2 c-ares
  abseil protobuf grpc)

log() { echo "windows-deps: $*" >&2; }

enable_sources() {
  local list=/etc/apt/sources.list.d/hv-agent-src.sources
  if [ ! -f "$list" ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
    ! grep -qs '^deb-src' /etc/apt/sources.list; then
    local suite
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    log "enabling Debian's source packages for $suite"
    cat >"$list" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq
  fi
  if ! apt-cache showsrc zlib 2>/dev/null | grep -q '^Version:'; then
    apt-get update -qq
  fi
}

# The version of a source package that the installed binary packages came
# from where one is installed, else the newest source.
source_version() {
  apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

# What the prefix is made of and with: this script, the toolchain file, the
# patches (names and contents), Debian's binary packages that build it or go
# into it (the compilers and the MinGW-w64 runtime, zlib, the Unicode data
# behind RE2's tables, CMake) and the versions of the source packages.
key() {
  {
    cat "$0"
    cat "$root/cmake/mingw-w64.cmake"
    [ -d "$patches" ] && (cd "$patches" && find . -type f | sort | xargs sha256sum)
    dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
      mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 libz-mingw-w64-dev unicode-data cmake
    for s in "${sources[@]}"; do [ "$s" = zlib ] || echo "$s $(source_version "$s")"; done
  } | sha256sum | cut -c1-16
}

fetch() {
  local name=$1 version dir
  version=$(source_version "$name")
  dir=$work/src/$name
  if [ ! -d "$dir" ]; then
    mkdir -p "$work/dl/$name"
    (cd "$work/dl/$name" && apt-get source -qq "$name=$version" >/dev/null 2>&1)
    local unpacked
    unpacked=$(find "$work/dl/$name" -mindepth 1 -maxdepth 1 -type d | head -n1)
    mv "$unpacked" "$dir"
    if [ -d "$patches/$name" ]; then
      for p in "$patches/$name"/*.patch; do
        (cd "$dir" && patch -p1 -s <"$p")
      done
    fi
  fi
  echo "$dir"
}

# cmake_configure NAME SOURCE [ARGS...]: configures a package's build tree.
cmake_configure() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build/$name" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DHV_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -DCMAKE_CXX_STANDARD=17 "$@" >"$work/log/$name.configure" 2>&1 ||
    { tail -n 40 "$work/log/$name.configure" >&2; return 1; }
}

# cmake_compile NAME [TARGET...]: builds a configured package (all of it
# without targets).
cmake_compile() {
  local name=$1
  shift
  cmake --build "$work/build/$name" -j"$jobs" ${1:+--target "$@"} >"$work/log/$name.build" 2>&1 ||
    { grep -m 20 -B2 -A8 'error' "$work/log/$name.build" >&2 || tail -n 40 "$work/log/$name.build" >&2; return 1; }
}

# cmake_build NAME SOURCE [ARGS...]: configures, builds and installs.
cmake_build() {
  cmake_configure "$@"
  cmake_compile "$1"
  cmake --install "$work/build/$1" >"$work/log/$1.install" 2>&1
}

build_zlib() {
  # Debian ships zlib for MinGW-w64; its static library goes into the prefix
  # so that every later build finds the same one.
  cp /usr/$host/lib/libz.a "$prefix/lib/"
  cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
}

build_xz_utils() {
  cmake_build xz-utils "$(fetch xz-utils)" -DENABLE_NLS=OFF
}

build_openssl() {
  local src
  src=$(fetch openssl)
  mkdir -p "$work/build/openssl"
  (cd "$work/build/openssl" &&
    "$src/Configure" mingw64 no-shared no-tests no-module --cross-compile-prefix=$host- \
      --prefix="$prefix" --libdir=lib --openssldir="C:/ProgramData/Halvorn/ssl" CC=gcc-posix CXX=g++-posix \
      >"$work/log/openssl.configure" 2>&1 &&
    make -j"$jobs" build_libs >"$work/log/openssl.build" 2>&1 &&
    make install_dev >"$work/log/openssl.install" 2>&1) ||
    { tail -n 40 "$work/log"/openssl.* >&2; return 1; }
}

build_c_ares() {
  cmake_build c-ares "$(fetch c-ares)" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
    -DCARES_BUILD_TESTS=OFF
}

build_abseil() {
  cmake_build abseil "$(fetch abseil)" -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF
}

build_re2() {
  local src
  src=$(fetch re2)
  # Debian's repacked source leaves out the generated Unicode tables; its own
  # build makes them again from unicode-data with the scripts in re2/.
  if [ ! -f "$src/re2/unicode_groups.cc" ]; then
    (cd "$src/re2" &&
      python3 make_unicode_casefold.py >unicode_casefold.cc &&
      python3 make_unicode_groups.py >unicode_groups.cc &&
      perl make_perl_groups.pl >perl_groups.cc) ||
      { log "re2: the Unicode tables need unicode-data (scripts/install-deps.sh)"; return 1; }
  fi
  cmake_build re2 "$src" -DRE2_BUILD_TESTING=OFF
}

build_protobuf() {
  cmake_build protobuf "$(fetch protobuf)" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_BUILD_LITE=OFF -Dprotobuf_WITH_ZLIB=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$prefix/include"
}

build_grpc() {
  cmake_build grpc "$(fetch grpc)" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
    -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF -DgRPC_BUILD_UNSECURE=OFF -DgRPC_BUILD_XDS=OFF \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
    -DgRPC_BENCHMARK_PROVIDER=none -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE=/usr/bin/protoc
}

build_curl() {
  cmake_build curl "$(fetch curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_SCHANNEL=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=ON -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_ARES=OFF -DCURL_DISABLE_LDAP=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
}

build_libarchive() {
  # libarchive runs a test program to ask whether zlib was built with
  # ZLIB_WINAPI; CMake 3.25.1 crashes on any such run when cross-compiling.
  # Debian's MinGW zlib is not (cdecl), which is the answer given here.
  local src
  src=$(fetch libarchive)
  cmake_configure libarchive "$src" -DZLIB_WINAPI=0 "-DZLIB_WINAPI_WITH_LIB:INTERNAL=$prefix/lib/libz.a" \
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
    -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LZMA=ON -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
  # Only the static library (its DLL is every source compiled once more), and
  # its two headers: installed by hand, since its install wants the DLL.
  cmake_compile libarchive archive_static
  cp "$work/build/libarchive/libarchive/libarchive_static.a" "$prefix/lib/"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
}

build_yaml_cpp() {
  cmake_build yaml-cpp "$(fetch yaml-cpp)" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF
}

build_fmtlib() {
  cmake_build fmtlib "$(fetch fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF
}

build_nlohmann_json3() {
  cmake_build nlohmann-json3 "$(fetch nlohmann-json3)" -DJSON_BuildTests=OFF
}

build_cpp_httplib() {
  cmake_build cpp-httplib "$(fetch cpp-httplib)" -DHTTPLIB_REQUIRE_OPENSSL=ON -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DZLIB_INCLUDE_DIR="$prefix/include"
}

build_googletest() {
  cmake_build googletest "$(fetch googletest)" -Dgtest_disable_pthreads=OFF
}

main() {
  command -v $cxx >/dev/null || { log "$cxx not found (run scripts/install-deps.sh)"; exit 1; }
  enable_sources
  prefix=$cache/mingw-$(key)
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  # One build of a prefix at a time; a second caller waits for the first.
  mkdir -p "$cache"
  exec 9>"$prefix.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    return
  fi
  work=$cache/work-$(basename "$prefix")
  mkdir -p "$prefix/lib" "$prefix/include" "$work/log" "$work/src"
  local s TIMEFORMAT
  log "building $prefix with $jobs jobs"
  for s in "${sources[@]}"; do
    if [ -f "$work/done.$s" ]; then continue; fi
    log "building $s"
    TIMEFORMAT="windows-deps: built $s in %0R s (%0U s user, %0S s system)"
    time "build_${s//-/_}"
    touch "$work/done.$s"
  done
  touch "$prefix/.complete"
  log "built $prefix in $SECONDS s"
  rm -rf "$work"
  echo "$prefix"
}

main "$@"
