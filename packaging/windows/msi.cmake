# The Windows installer package of the agent, built with msitools' wixl from
# hv-agent.wxs beside this file (cmake/Packaging.cmake makes the package of
# the build; the package tests make more from the same function).
include_guard(GLOBAL)

find_program(HV_WIXL wixl)

# hv_msi_version(<agent version> <version var> <next var>): the package
# version of an agent version, and the one after it. Windows Installer
# versions are major.minor.build (at most 255.255.65535) and have no
# pre-release: the agent's "1.4.2-rc.1+abc" is 1.4.2, so the pre-releases of
# a version share its package version (the package replaces an installed one
# of the same version, see hv-agent.wxs).
function(hv_msi_version version out_version out_next)
  if(NOT version MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)([-+].*)?$")
    message(FATAL_ERROR "the agent version ${version} is not major.minor.patch[-pre-release][+build]")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  # The next version is build + 1, which must stay a version itself.
  if(major GREATER 255 OR minor GREATER 255 OR patch GREATER 65534)
    message(FATAL_ERROR "the agent version ${version} has no Windows Installer version (at most 255.255.65534)")
  endif()
  math(EXPR next_patch "${patch} + 1")
  set(${out_version} "${major}.${minor}.${patch}" PARENT_SCOPE)
  set(${out_next} "${major}.${minor}.${next_patch}" PARENT_SCOPE)
endfunction()

# hv_windows_msi(<target> PROGRAM <target or file> VERSION <agent version>
#                OUTPUT <msi> [ALL]): a target that builds the package of
# the program, stripped, for the given agent version.
function(hv_windows_msi target)
  cmake_parse_arguments(A "ALL" "PROGRAM;VERSION;OUTPUT" "" ${ARGN})
  if(NOT HV_WIXL)
    message(FATAL_ERROR "wixl is needed for the Windows installer package (scripts/install-deps.sh installs it)")
  endif()
  hv_msi_version("${A_VERSION}" msi_version next_version)
  if(TARGET ${A_PROGRAM})
    set(program $<TARGET_FILE:${A_PROGRAM}>)
  else()
    set(program ${A_PROGRAM})
  endif()
  set(wxs ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/hv-agent.wxs)
  # wixl takes a file's source relative to the directory it runs in.
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target}.stage)
  file(MAKE_DIRECTORY ${stage})
  get_filename_component(name ${A_OUTPUT} NAME)
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_STRIP} -o ${stage}/hv-agent.exe ${program}
    COMMAND ${HV_WIXL} --arch x64 --define Version=${msi_version} --define NextVersion=${next_version}
            --define AgentVersion=${A_VERSION} --define Program=hv-agent.exe --output ${A_OUTPUT} ${wxs}
    WORKING_DIRECTORY ${stage}
    DEPENDS ${A_PROGRAM} ${wxs}
    COMMENT "Building the Windows installer package ${name} (version ${msi_version})"
    VERBATIM)
  if(A_ALL)
    add_custom_target(${target} ALL DEPENDS ${A_OUTPUT})
  else()
    add_custom_target(${target} DEPENDS ${A_OUTPUT})
  endif()
endfunction()
