# Warnings are on and fatal for our own code.
set(HV_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)

# hv_library(<module> SOURCES ... DEPS ...): static library hv_<module>.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(hv_${name} STATIC ${A_SOURCES})
  target_include_directories(hv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(hv_${name} PUBLIC ${A_DEPS})
  target_compile_options(hv_${name} PRIVATE ${HV_WARNINGS})
endfunction()

# hv_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, its cases
# registered with CTest one by one.
function(hv_test name)
  if(NOT HV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${HV_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 reports false array-bounds and string overflows inside libstdc++'s
    # std::string once the test headers are inlined together.
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
  # The test framework and the loopback HTTP server are large headers that
  # almost every test source parses: precompile them once per test program.
  if(NOT HV_SANITIZE)
    set(pch <gtest/gtest.h> <gmock/gmock.h>)
    if("PkgConfig::HTTPLIB" IN_LIST A_DEPS)
      list(APPEND pch <httplib.h>)
    endif()
    target_precompile_headers(${name} PRIVATE ${pch})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "HV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
