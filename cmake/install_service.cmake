# Runs at install time (from cmake/packaging.cmake): writes the systemd unit
# with the paths of this install and installs it with the options file.
# CMAKE_INSTALL_PREFIX is the install's prefix; DESTDIR applies as usual.

# Where configuration goes for this prefix, as GNUInstallDirs decides it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir /etc)
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  set(sysconfdir /etc${CMAKE_INSTALL_PREFIX})
else()
  set(sysconfdir ${CMAKE_INSTALL_PREFIX}/etc)
endif()
if(IS_ABSOLUTE "${QUORREL_SBINDIR}")
  set(QUORREL_SERVER_PATH ${QUORREL_SBINDIR}/quorrel-server)
else()
  set(QUORREL_SERVER_PATH ${CMAKE_INSTALL_PREFIX}/${QUORREL_SBINDIR}/quorrel-server)
endif()
set(QUORREL_SERVER_ENV_FILE ${sysconfdir}/default/quorrel-server)

# Installs into different places may run at once (cpack, tests): each writes
# its unit in a folder of its own.
string(MD5 install_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(unit ${QUORREL_SCRATCH_DIR}/${install_key}/quorrel-server.service)
configure_file(${QUORREL_PACKAGING_DIR}/systemd/quorrel-server.service ${unit} @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE FILES ${unit})
# An options file already there is the administrator's: keep it.
if(NOT EXISTS "$ENV{DESTDIR}${sysconfdir}/default/quorrel-server")
  file(INSTALL DESTINATION ${sysconfdir}/default TYPE FILE
       RENAME quorrel-server FILES ${QUORREL_PACKAGING_DIR}/systemd/quorrel-server.default)
endif()
