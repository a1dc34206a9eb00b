# Installation and the Debian packages (cpack -G DEB): mrvnddns, the daemon
# and what it needs on a host, and mrvnddns-tools, the provider simulator
# and the log sink, which only tests and trials need (and which alone pull
# in the HTTP library).
include(GNUInstallDirs)

install(TARGETS mrvnddns dorvixctl DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
if(MRVN_TOOLS)
  install(TARGETS mrvnddns-provider-sim mrvnddns-logsink DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/mrvnddns
          COMPONENT tools)
endif()

# The settings hold the OEM key: root's, readable by the daemon's group
# (the package sets the group; until then, root only).
set(mrvn_firmware_files dist/openwrt/mrvnddns/files)
install(FILES ${mrvn_firmware_files}/mrvnddns.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT daemon)
install(FILES dist/mrvnddns.service DESTINATION lib/systemd/system COMPONENT daemon)
install(FILES dist/mrvnddns.tmpfiles DESTINATION lib/tmpfiles.d RENAME mrvnddns.conf COMPONENT daemon)
# The bus client stand-in, alone in its directory, which the unit puts first
# on the daemon's PATH.
install(PROGRAMS dist/ubus-stand-in DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/mrvnddns/bus RENAME ubus
        COMPONENT daemon)
# For firmware images: the procd script (/etc/init.d/mrvnddns there) and
# the bus's access rule for the daemon's user (/usr/share/acl.d there).
install(PROGRAMS ${mrvn_firmware_files}/mrvnddns.init DESTINATION ${CMAKE_INSTALL_DATADIR}/mrvnddns/procd RENAME mrvnddns
        COMPONENT daemon)
install(FILES ${mrvn_firmware_files}/mrvnddns.json DESTINATION ${CMAKE_INSTALL_DATADIR}/mrvnddns/procd COMPONENT daemon)

# A firmware image's files, laid out from its root exactly as the package
# recipe (dist/openwrt/mrvnddns/Makefile) installs them:
#   cmake --install BUILD --component firmware --prefix ROOT
# The tests compare the two lists and run procd on such a root. Left out of
# a plain install and of the Debian packages.
install(TARGETS mrvnddns dorvixctl DESTINATION usr/sbin COMPONENT firmware EXCLUDE_FROM_ALL)
install(PROGRAMS dist/ubus-stand-in DESTINATION usr/libexec/mrvnddns/bus RENAME ubus
        COMPONENT firmware EXCLUDE_FROM_ALL)
install(PROGRAMS ${mrvn_firmware_files}/mrvnddns.init DESTINATION etc/init.d RENAME mrvnddns
        COMPONENT firmware EXCLUDE_FROM_ALL)
install(FILES ${mrvn_firmware_files}/mrvnddns.conf DESTINATION etc PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT firmware EXCLUDE_FROM_ALL)
install(FILES ${mrvn_firmware_files}/mrvnddns.json DESTINATION usr/share/acl.d COMPONENT firmware EXCLUDE_FROM_ALL)
install(FILES ${mrvn_firmware_files}/mrvnddns.keep DESTINATION lib/upgrade/keep.d RENAME mrvnddns
        COMPONENT firmware EXCLUDE_FROM_ALL)
# The status page and its CGI, where the firmware's web server serves them
# (/www, its CGI under /www/cgi-bin); doc/status-page.md.
install(FILES www/mrvnddns/index.html www/mrvnddns/status.js www/mrvnddns/status.css DESTINATION www/mrvnddns
        COMPONENT firmware EXCLUDE_FROM_ALL)
install(PROGRAMS www/cgi-bin/mrvnddns-status DESTINATION www/cgi-bin COMPONENT firmware EXCLUDE_FROM_ALL)
# The same status on the bus, through the firmware's RPC daemon: its plugin,
# the object mrvnddns with the one method status, which answers what the
# CGI above answers, and the access list whose group mrvnddns gives a web
# session that method alone (doc/firmware.md).
install(PROGRAMS ${mrvn_firmware_files}/mrvnddns.rpcd DESTINATION usr/libexec/rpcd RENAME mrvnddns
        COMPONENT firmware EXCLUDE_FROM_ALL)
install(FILES ${mrvn_firmware_files}/mrvnddns.rpcd.json DESTINATION usr/share/rpcd/acl.d RENAME mrvnddns.json
        COMPONENT firmware EXCLUDE_FROM_ALL)

# Manuals, compressed as Debian installs them.
foreach(page mrvnddns.8 mrvnddns.conf.5 dorvixctl.8)
  string(REGEX REPLACE ".*\\." "" section ${page})
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/doc/${page} > ${page}.gz
                     DEPENDS doc/${page})
  list(APPEND manuals ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT daemon)
endforeach()
add_custom_command(OUTPUT changelog.gz
                   COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/changelog > changelog.gz
                   DEPENDS dist/debian/changelog)
add_custom_target(manuals ALL DEPENDS ${manuals} changelog.gz)
# Each package carries its own copyright and changelog.
install(FILES dist/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mrvnddns COMPONENT daemon)
if(MRVN_TOOLS)
  install(FILES dist/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/mrvnddns-tools COMPONENT tools)
endif()
# Explained findings: the settings file is 0640 because it holds the OEM key.
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME mrvnddns COMPONENT daemon)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon)
if(MRVN_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_PACKAGE_NAME mrvnddns)
set(CPACK_PACKAGE_VENDOR "the mrvnddns developers")
set(CPACK_PACKAGE_CONTACT "mrvnddns developers <mrvnddns@example.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME mrvnddns)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "dynamic DNS client daemon for home routers
mrvnddns watches the IPv4 address of the router's WAN interface and keeps
the user's host name at the DDNS provider pointed at it, through the
provider's OEM HTTP API. It reports every outcome to status files, the
system log and the router's message bus.")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME mrvnddns-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "provider simulator and log sink for trying mrvnddns
A stand-in for the DDNS provider's OEM API on loopback addresses, which
checks signatures and the cipher envelope and keeps accounts, and a
receiver of system-log records for machines without a system logger. For
tests and trials of mrvnddns; a router needs neither.")
include(CPack)
