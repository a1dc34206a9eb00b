# Installation and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS mrvnddns dorvixctl DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Test tools: the provider simulator and the log receiver.
install(TARGETS mrvnddns-provider-sim mrvnddns-logsink DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/mrvnddns)

# The settings hold the OEM key: owner only.
install(FILES dist/mrvnddns.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES dist/mrvnddns.service DESTINATION lib/systemd/system)
install(PROGRAMS dist/mrvnddns.init DESTINATION ${CMAKE_INSTALL_DATADIR}/mrvnddns/procd RENAME mrvnddns)

# Manuals, compressed as Debian installs them.
foreach(page mrvnddns.8 mrvnddns.conf.5 dorvixctl.8)
  string(REGEX REPLACE ".*\\." "" section ${page})
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page} > ${page}.gz
                     DEPENDS doc/${page})
  list(APPEND manuals ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_command(OUTPUT changelog.gz
                   COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/changelog > changelog.gz
                   DEPENDS dist/debian/changelog)
add_custom_target(manuals ALL DEPENDS ${manuals} changelog.gz)
install(FILES dist/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Explained findings: the settings file is 0600 because it holds the OEM key.
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME mrvnddns)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mrvnddns)
set(CPACK_PACKAGE_VENDOR "the mrvnddns developers")
set(CPACK_PACKAGE_CONTACT "mrvnddns developers <mrvnddns@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dynamic DNS client daemon for home routers")
set(CPACK_PACKAGE_DESCRIPTION "mrvnddns watches the IPv4 address of the router's WAN interface and keeps
the user's host name at the DDNS provider pointed at it, through the
provider's OEM HTTP API. It reports every outcome to status files, the
system log and the router's message bus.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
