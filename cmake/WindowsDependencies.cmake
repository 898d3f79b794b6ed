# The libraries of the Windows program, from the static prefix of
# scripts/windows-deps.sh (HV_WINDOWS_PREFIX). The modules name them as the
# Linux build does (PkgConfig::CURL and so on); here those names stand for
# the libraries' own CMake packages, whose targets carry the static flags and
# the system libraries a static link needs, which their pkg-config files
# leave out (CURL_STATICLIB, LIBARCHIVE_STATIC, ws2_32, bcrypt).
if(NOT HV_WINDOWS_PREFIX OR NOT EXISTS ${HV_WINDOWS_PREFIX}/lib)
  message(FATAL_ERROR "HV_WINDOWS_PREFIX does not name the dependency prefix (scripts/windows-deps.sh prints it)")
endif()

# A name of the Linux build for a target of the prefix.
function(hv_windows_library name)
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::${name} INTERFACE ${ARGN})
endfunction()

find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
hv_windows_library(CURL CURL::libcurl)

find_package(re2 CONFIG REQUIRED)
hv_windows_library(RE2 re2::re2)

find_package(httplib CONFIG REQUIRED)
hv_windows_library(HTTPLIB httplib::httplib)

# libarchive installs no CMake package. The prefix holds its static library
# only, "archive_static" as it is named on Windows, which needs its
# compression libraries and the system's crypto API.
find_library(HV_LIBARCHIVE archive_static REQUIRED NO_DEFAULT_PATH PATHS ${HV_WINDOWS_PREFIX}/lib)
find_library(HV_LIBLZMA lzma REQUIRED NO_DEFAULT_PATH PATHS ${HV_WINDOWS_PREFIX}/lib)
hv_windows_library(ARCHIVE ${HV_LIBARCHIVE} ${HV_LIBLZMA} ZLIB::ZLIB bcrypt)
target_include_directories(PkgConfig::ARCHIVE INTERFACE ${HV_WINDOWS_PREFIX}/include)
target_compile_definitions(PkgConfig::ARCHIVE INTERFACE LIBARCHIVE_STATIC LZMA_API_STATIC)
