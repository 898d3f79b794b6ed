# Included by every fuzz target's CMakeLists.txt (once): the instrumentation of
# the code under test and hv_fuzz_target().
include_guard(GLOBAL)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "the fuzz targets need clang (CC=clang CXX=clang++); none is built")
  function(hv_fuzz_target)
  endfunction()
  return()
endif()

# Instrument every library of src/ too, not only the entry points, so that
# the fuzzers see coverage inside the parsers and find their faults with the
# sanitizers. Only the libraries a target links are compiled.
set(hv_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                  -fno-omit-frame-pointer)
# Warnings only clang gives on the sources g++ builds cleanly: the compound
# literals of sd-bus's macros (-Wpedantic) and aggregates initialised in part
# on purpose.
set(hv_fuzz_lib_flags ${hv_fuzz_flags} -Wno-c99-extensions -Wno-missing-field-initializers)
foreach(module IN LISTS HV_MODULES)
  if(TARGET hv_${module})
    target_compile_options(hv_${module} PRIVATE ${hv_fuzz_lib_flags})
    target_link_options(hv_${module} INTERFACE -fsanitize=address,undefined)
  endif()
endforeach()

# hv_fuzz_target(<name> SOURCES ... DEPS ...): the libFuzzer program
# <name>_fuzz, whose seed corpus is the folder's corpus/.
function(hv_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${A_SOURCES})
  # Each source its own translation unit, as in the agent's own libraries.
  set_target_properties(${name}_fuzz PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests
                                                  ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                              -fno-omit-frame-pointer ${HV_WARNINGS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
