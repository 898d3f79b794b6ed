# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# The libraries come from the prefix that scripts/windows-deps.sh builds; its
# path is HV_WINDOWS_PREFIX (environment or cache).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar)
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib)

if(NOT HV_WINDOWS_PREFIX AND DEFINED ENV{HV_WINDOWS_PREFIX})
  set(HV_WINDOWS_PREFIX $ENV{HV_WINDOWS_PREFIX})
endif()
set(HV_WINDOWS_PREFIX "${HV_WINDOWS_PREFIX}" CACHE PATH "the MinGW-w64 dependency prefix")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HV_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${HV_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${HV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the program imports nothing but system DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Windows 10 and later; Unicode APIs.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, all of a build tree's in one Wine prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wine)
