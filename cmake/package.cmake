# Installing and packaging.
#
#   cmake --install build/release --prefix P   bin/holvo, bin/holvod and their
#                                              manual pages under P
#   scripts/package                            holvo_*.deb and holvod_*.deb
#
# holvod's service files (the systemd unit, /etc/holvod/holvod.conf, the
# certbot deploy hook) are installed only into the holvod package: they
# name absolute system paths, which have no place under a prefix.
include(GNUInstallDirs)

# The version that holvo reports (src/version/version.h) names the packages.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/version/version.h holvo_version_lines REGEX "k(Major|Minor) = ")
string(REGEX REPLACE ".*kMajor = \"([0-9]+)\".*" "\\1" HOLVO_VERSION_MAJOR "${holvo_version_lines}")
string(REGEX REPLACE ".*kMinor = \"([0-9]+)\".*" "\\1" HOLVO_VERSION_MINOR "${holvo_version_lines}")
set(HOLVO_VERSION ${HOLVO_VERSION_MAJOR}.${HOLVO_VERSION_MINOR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/version/version.h)

# Release binaries name their sources relative to the source tree (in
# assertion texts and in any debug information), so that no path of the
# build machine ends up in an installed program. Debug builds keep
# absolute paths for debuggers and for tests that find files beside their
# sources.
add_compile_options(
  "$<$<CONFIG:Release,MinSizeRel>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<CONFIG:Release,MinSizeRel>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")

# Manual pages from the programs' own usage texts, made after the build.
function(holvo_manual_page program section description)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program} -DSECTION=${section}
            "-DDESCRIPTION=${description}" -DVERSION=${HOLVO_VERSION} -DOUTPUT=${page}
            -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  add_custom_target(${program}_manual_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${program})
endfunction()

function(holvo_install_rules)
  install(TARGETS holvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT holvo)
  install(TARGETS holvod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT holvod)
  holvo_manual_page(holvo 1 "a reverse-tunnel client: public URLs for local services")
  holvo_manual_page(holvod 1 "the tunnel server for holvo clients")

  set(pkg ${PROJECT_SOURCE_DIR}/packaging)
  install(FILES ${pkg}/holvod.service DESTINATION /lib/systemd/system
          COMPONENT holvod_service EXCLUDE_FROM_ALL)
  install(FILES ${pkg}/holvod.conf DESTINATION /etc/holvod
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT holvod_service EXCLUDE_FROM_ALL)
  install(PROGRAMS ${pkg}/certbot-deploy-hook DESTINATION ${CMAKE_INSTALL_DATADIR}/holvod
          COMPONENT holvod_service EXCLUDE_FROM_ALL)
endfunction()
# After every directory has defined its targets.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL holvo_install_rules)

# ---- Debian packages -------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME holvo)
set(CPACK_PACKAGE_VENDOR "holvo")
set(CPACK_PACKAGE_CONTACT "holvo maintainers <holvo@localhost>")
set(CPACK_PACKAGE_VERSION ${HOLVO_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL holvo holvod holvod_service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_HOLVO_PACKAGE_NAME holvo)
set(CPACK_DEBIAN_HOLVOD_PACKAGE_NAME holvod)
set(CPACK_DEBIAN_HOLVOD_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_HOLVOD_PACKAGE_SUGGESTS "certbot")
set(CPACK_DEBIAN_HOLVOD_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_HOLVO_DESCRIPTION "reverse-tunnel client: public URLs for local services
 holvo gives a local web or tcp service a public URL through a tunnel server,
 with a terminal dashboard and a web inspector that can replay requests.")
set(CPACK_DEBIAN_HOLVOD_DESCRIPTION "tunnel server for holvo clients
 holvod serves holvo's control and proxy connections and the tunnels' http,
 https and tcp visitors. It comes with a systemd unit (not enabled until
 configured in /etc/holvod/holvod.conf) and a certbot deploy hook.")
include(CPack)
cpack_add_component_group(holvo)
cpack_add_component_group(holvod)
cpack_add_component(holvo GROUP holvo)
cpack_add_component(holvod GROUP holvod)
cpack_add_component(holvod_service GROUP holvod)
