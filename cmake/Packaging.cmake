# The agent's package: on Windows the installer package (MSI) that the
# self-update hands to msiexec, made by wixl (packaging/windows/):
#   cmake --build build-windows --target msi   # build-windows/hv-agent-<version>.msi
# elsewhere the Debian package, made by CPack from the top-level build:
#   cmake --build build --target package      # build/hv-agent_<version>_<arch>.deb
# The Debian package holds the program, a desktop entry and icon for the
# desktop mode, a systemd unit for the headless mode, and the changelog and
# copyright files Debian's tools expect. Library dependencies come from
# dpkg-shlibdeps. The files themselves live in packaging/.
if(NOT TARGET hv-agent)
  return()
endif()

if(WIN32)
  include(${PROJECT_SOURCE_DIR}/packaging/windows/msi.cmake)
  if(HV_WIXL)
    # Named as the self-update names the package it downloads.
    hv_windows_msi(msi ALL PROGRAM hv-agent VERSION ${HV_VERSION} OUTPUT ${PROJECT_BINARY_DIR}/hv-agent-${HV_VERSION}.msi)
  else()
    message(STATUS "wixl not found: no Windows installer package (scripts/install-deps.sh installs it)")
  endif()
  return()
endif()

set(hv_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(hv_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

# Debian's version of the agent's version: a pre-release ("0.1.0-beta.2")
# sorts before its release in dpkg only as "0.1.0~beta.2"; build metadata
# is not part of it.
string(REGEX REPLACE "\\+.*$" "" HV_DEB_VERSION "${HV_VERSION}")
string(REGEX REPLACE "^v" "" HV_DEB_VERSION "${HV_DEB_VERSION}")
string(REGEX REPLACE "^([0-9]+\\.[0-9]+\\.[0-9]+)-" "\\1~" HV_DEB_VERSION "${HV_DEB_VERSION}")
set(HV_DEB_MAINTAINER "Halvorn <packages@halvorn.com>")
# The changelog's date: SOURCE_DATE_EPOCH when set (reproducible builds).
string(TIMESTAMP HV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

configure_file(${hv_pkg_src}/changelog.in ${hv_pkg_bin}/changelog @ONLY)
add_custom_command(
  OUTPUT ${hv_pkg_bin}/changelog.gz
  COMMAND gzip -9nc ${hv_pkg_bin}/changelog > ${hv_pkg_bin}/changelog.gz
  DEPENDS ${hv_pkg_bin}/changelog
  COMMENT "Compressing the package changelog")
add_custom_command(
  OUTPUT ${hv_pkg_bin}/hv-agent.1.gz
  COMMAND gzip -9nc ${hv_pkg_src}/hv-agent.1 > ${hv_pkg_bin}/hv-agent.1.gz
  DEPENDS ${hv_pkg_src}/hv-agent.1
  COMMENT "Compressing the manual page")
add_custom_target(hv_package_files ALL DEPENDS ${hv_pkg_bin}/changelog.gz ${hv_pkg_bin}/hv-agent.1.gz)

install(TARGETS hv-agent RUNTIME DESTINATION bin)
# The desktop toolkit module, in the program's private library folder (the
# program looks for it in ../lib/hv-agent beside itself).
if(TARGET hv_shell_module)
  install(TARGETS hv_shell_module LIBRARY DESTINATION lib/hv-agent
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES ${hv_pkg_src}/hv-agent.desktop DESTINATION share/applications)
install(FILES ${hv_pkg_src}/hv-agent.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${hv_pkg_src}/hv-agent.service DESTINATION /lib/systemd/system)
install(FILES ${hv_pkg_bin}/hv-agent.1.gz DESTINATION share/man/man1)
install(FILES ${hv_pkg_src}/copyright ${hv_pkg_bin}/changelog.gz DESTINATION share/doc/hv-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hv-agent)
set(CPACK_PACKAGE_VENDOR Halvorn)
set(CPACK_PACKAGE_CONTACT "${HV_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${HV_DEB_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${HV_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://halvorn.com)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "host game servers on this PC for the Halvorn dashboard
The Halvorn agent installs game servers from declarative recipes with
verified downloads, provisions Java, supervises the server process, detects
readiness and counts players, and keeps the PC linked to the Halvorn web
dashboard, from which the servers are managed.
.
Run it from the desktop menu, or headless as the hv-agent system service
(systemctl enable --now hv-agent), which keeps its data in /var/lib/Halvorn.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${hv_pkg_src}/postinst ${hv_pkg_src}/prerm ${hv_pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
