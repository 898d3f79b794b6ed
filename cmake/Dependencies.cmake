# The libraries of the agent, as Debian packages them (pkg-config or CMake
# config files); for Windows, the static libraries of the prefix that
# scripts/windows-deps.sh builds (cmake/mingw-w64.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
  if(NOT SYSTEMD_FOUND)
    message(STATUS "sleep prevention: off (libsystemd not found)")
  endif()
endif()

# gRPC and protobuf are found by proto/CMakeLists.txt, the one place that
# uses them directly.

if(HV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HV_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "benchmarks: off (Google Benchmark not found)")
    set(HV_BENCH OFF)
  endif()
endif()
