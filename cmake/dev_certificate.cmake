# Compiles holvod's development certificate and key (assets/server/tls)
# into holvo_server, so that no path of the source tree is needed at run
# time. configure_file re-runs when the template changes; the PEM files
# are configure dependencies of their own.
set(holvod_dev_tls ${PROJECT_SOURCE_DIR}/assets/server/tls)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${holvod_dev_tls}/dev.crt ${holvod_dev_tls}/dev.key)
file(READ ${holvod_dev_tls}/dev.crt HOLVOD_DEV_CRT)
file(READ ${holvod_dev_tls}/dev.key HOLVOD_DEV_KEY)
configure_file(${PROJECT_SOURCE_DIR}/src/server/dev_certificate.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/server/dev_certificate.cpp @ONLY)
target_sources(holvo_server PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/server/dev_certificate.cpp)
