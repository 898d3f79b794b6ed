# Warnings are on for our own code, and fatal with HV_WERROR.
set(HV_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(HV_WERROR)
  list(APPEND HV_WARNINGS -Werror)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # MinGW's g++ 12 reports overlapping copies inside libstdc++'s
  # std::string operator+ that cannot happen (GCC bug 105329).
  list(APPEND HV_WARNINGS -Wno-restrict)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # libstdc++'s own semaphore (std::binary_semaphore, which a stop_callback
  # waits on when another thread runs it) can miss a wake-up where there is
  # no futex: under MinGW a wait with a stop token, or a stop_callback
  # destroyed while a cancel runs it, then never returns. The POSIX
  # semaphore of winpthreads does not miss it. Every file of ours takes it
  # (it changes inline code of <semaphore> and <stop_token>).
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()

# hv_library(<module> SOURCES ... DEPS ...): static library hv_<module>.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(hv_${name} STATIC ${A_SOURCES})
  target_include_directories(hv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(hv_${name} PUBLIC ${A_DEPS})
  target_compile_options(hv_${name} PRIVATE ${HV_WARNINGS})
endfunction()

# The warnings and flags of a test program. Some libraries ask for -pthread
# (it defines _REENTRANT), gRPC for NOMINMAX and fmt for FMT_SHARED: every
# test program and the precompiled headers take all three, so that the
# headers fit them all (a mismatch fails the build, see -Winvalid-pch).
function(hv_test_flags name)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS} -pthread)
  target_compile_definitions(${name} PRIVATE NOMINMAX)
  target_link_libraries(${name} PRIVATE fmt::fmt)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang writes the headers' times into a precompiled header, which a
    # compiler cache then never finds again.
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 reports false array-bounds and string overflows inside libstdc++'s
    # std::string once the test headers are inlined together; optimised
    # (-O2, -O3), also false overlaps in "text" + std::string (its bug
    # 105651), null pointers inside std::istreambuf_iterator and GoogleTest's
    # results, and strings of the test tables as uninitialised.
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                           -Wno-restrict -Wno-null-dereference -Wno-maybe-uninitialized)
  endif()
endfunction()

# hv_test_pch(): the precompiled headers the test programs share: the test
# framework, the loopback HTTP server, the JSON and formatting libraries.
# Built once with the test programs' own flags (a precompiled header is only
# taken by a compile with the same ones).
function(hv_test_pch)
  # Written only when it differs, so configuring again leaves it older than
  # its object.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/hv_test_pch.cc
       CONTENT "// The precompiled headers of the test programs.\n")
  add_library(hv_test_pch OBJECT ${CMAKE_BINARY_DIR}/hv_test_pch.cc)
  target_link_libraries(hv_test_pch PRIVATE GTest::gmock GTest::gtest PkgConfig::HTTPLIB
                                            nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  hv_test_flags(hv_test_pch)
  target_precompile_headers(hv_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <httplib.h> <nlohmann/json.hpp> <fmt/format.h>
    <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
    <vector>)
endfunction()

# The tests that are Linux's by nature and are not built for Windows, in one
# place: the folders of tests/ that run the Linux program whole (network
# namespaces, the GTK window under Xvfb, the page in Chromium, the Debian
# package's hand-off) and the test programs that need what only Linux has.
set(HV_POSIX_ONLY_TEST_DIRS
  boot_e2e chaos_e2e e2e gateway_e2e link_e2e netns_e2e service_e2e shell_e2e update_e2e watch_e2e web_e2e)
set(HV_POSIX_ONLY_TESTS
  backup_crash_test  # cuts the process at its n-th rename through LD_PRELOAD
  shell_test         # the GTK shell module
)
# Not yet built for Windows: test programs (and the stand-ins only they run)
# whose POSIX-only cases are still to be gated, until each is ported. The
# modules whose tests run under Wine are not listed here.
set(HV_WINDOWS_PENDING_TEST_DIRS fakefrpc)
set(HV_WINDOWS_PENDING_TESTS
  app_test app_deployment_test bridge_test console_test devicelink_test gateway_test relay_test service_test
  slp_test tokens_test ui_flows_test ui_test watch_test
  backup_zip64_test boot_test engine_test
)
list(APPEND HV_POSIX_ONLY_TEST_DIRS ${HV_WINDOWS_PENDING_TEST_DIRS})
list(APPEND HV_POSIX_ONLY_TESTS ${HV_WINDOWS_PENDING_TESTS})

# hv_wine_server_test(): once per build tree, the test that readies the Wine
# prefix and leaves its server and Wine's own services running (the server
# for 30 s after its last program), all with their standard streams on
# /dev/null. Started by the first test program instead, they would hold that
# program's output open, and CTest would wait for them to exit before it saw
# the test end.
function(hv_wine_server_test)
  get_property(made GLOBAL PROPERTY HV_WINE_SERVER_TEST)
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY HV_WINE_SERVER_TEST ON)
  find_program(HV_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
  set(prefix ${CMAKE_BINARY_DIR}/wine)
  add_test(NAME wine_server
           COMMAND sh -c "\"$0\" --prefix \"$1\" cmd /c exit 0 </dev/null >/dev/null 2>&1 || exit 1
WINEPREFIX=\"$1\" \"$2\" -w
WINEPREFIX=\"$1\" \"$2\" -p30 </dev/null >/dev/null 2>&1
\"$0\" --prefix \"$1\" cmd /c exit 0 </dev/null >/dev/null 2>&1"
                   ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${prefix} ${HV_WINESERVER})
  set_tests_properties(wine_server PROPERTIES FIXTURES_SETUP wine_server TIMEOUT 300)
endfunction()

# hv_test(<name> SOURCES ... DEPS ... [COST seconds]): one GoogleTest
# executable, its cases registered with CTest one by one. COST marks cases
# that take long: a fresh build tree has no timings yet, and CTest starts the
# costly cases first so they do not run on alone at the end.
function(hv_test name)
  if(NOT HV_TESTS OR (WIN32 AND name IN_LIST HV_POSIX_ONLY_TESTS))
    return()
  endif()
  cmake_parse_arguments(A "" "COST" "SOURCES;DEPS" ${ARGN})
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  hv_test_flags(${name})
  # The large headers every test program parses come precompiled, once for
  # all of them. The HTTP server's definitions are part of what was
  # precompiled, so every test program takes them.
  target_link_libraries(${name} PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM hv_test_pch)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under Wine every start of a program costs a second or two: one test per
    # program (its cases run in one process) rather than one per case and a
    # discovery run before them.
    hv_wine_server_test()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST ${A_COST} FIXTURES_REQUIRED wine_server
                                            ENVIRONMENT "HV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 COST ${A_COST} ENVIRONMENT "HV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
