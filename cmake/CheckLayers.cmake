# Fails when a module includes a header of a module above it in the layering.
#
#   cmake -DHV_MODULES="core;platform;..." -DHV_SOURCE_DIR=<repo> -P CheckLayers.cmake
#
# HV_MODULES lists the modules of src/ from the bottom up; a module may
# include its own headers and those of any module listed before it. Headers
# of generated code and of libraries are not modules and are not checked.
cmake_minimum_required(VERSION 3.25)
set(index 0)
set(errors "")
foreach(module IN LISTS HV_MODULES)
  set(rank_${module} ${index})
  math(EXPR index "${index} + 1")
endforeach()

file(GLOB src_dirs LIST_DIRECTORIES true ${HV_SOURCE_DIR}/src/*)
foreach(dir IN LISTS src_dirs)
  get_filename_component(name ${dir} NAME)
  if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt AND NOT DEFINED rank_${name})
    string(APPEND errors "src/${name} is not in the module list of the top CMakeLists.txt\n")
  endif()
endforeach()

foreach(module IN LISTS HV_MODULES)
  file(GLOB_RECURSE sources ${HV_SOURCE_DIR}/src/${module}/*.h ${HV_SOURCE_DIR}/src/${module}/*.cc)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z0-9_]+)/.*" "\\1" used "${line}")
      if(DEFINED rank_${used} AND rank_${used} GREATER rank_${module})
        file(RELATIVE_PATH rel ${HV_SOURCE_DIR} ${source})
        string(APPEND errors "${rel}: module ${module} includes a header of ${used}, which is above it\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "layering check failed:\n${errors}")
endif()
