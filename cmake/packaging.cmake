# Install rules and Debian packages. Two components: "client" (quorrel, its
# manual page, completions and documents) and "server" (quorrel-server, its
# manual page, completions, the operator's guide, the example nginx site and
# the systemd unit), so each installs without the other:
#   cmake --install build --prefix /usr --component client
#   cd build && cpack -G DEB        # quorrel_*.deb and quorrel-server_*.deb
# The generated pages and scripts come from packaging/ (QUORREL_GENERATED_DIR).

include(GNUInstallDirs)

set(QUORREL_PACKAGE_MAINTAINER "The quorrel authors <packages@quorrel.app>"
    CACHE STRING "Maintainer field of the Debian packages")

set(gen ${QUORREL_GENERATED_DIR})
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)

# Client.
install(TARGETS quorrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${gen}/quorrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${gen}/quorrel.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quorrel COMPONENT client)
install(FILES ${gen}/_quorrel DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT client)
install(FILES ${gen}/quorrel.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT client)
install(FILES README.md SECURITY.md docs/protocol.md CHANGELOG.md LICENSE NOTICE
              ${debian}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorrel COMPONENT client)

# Server.
if(TARGET quorrel-server)
  install(TARGETS quorrel-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
  install(FILES ${gen}/quorrel-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  install(FILES ${gen}/quorrel-server.bash DESTINATION
                ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME quorrel-server COMPONENT server)
  install(FILES ${gen}/_quorrel-server DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
          COMPONENT server)
  install(FILES ${gen}/quorrel-server.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT server)
  install(FILES docs/operating.md docs/protocol.md CHANGELOG.md LICENSE NOTICE
                ${debian}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorrel-server COMPONENT server)
  # The nginx site for two instances, as an example to copy and adapt.
  install(FILES packaging/nginx/quorrel-server.conf
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorrel-server/examples
          RENAME quorrel-server.nginx.conf COMPONENT server)
  # The unit names the program's path, which depends on the prefix given at
  # install time (cpack installs under /usr whatever the build's prefix), so
  # it is written then.
  install(CODE "
    set(QUORREL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    set(QUORREL_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
    set(QUORREL_SCRATCH_DIR \"${CMAKE_CURRENT_BINARY_DIR}/packaging/install\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_service.cmake\")"
    COMPONENT server)
endif()

# Debian packages, one per component; each component's description is its
# package's: a summary line, then the long description.
set(CPACK_PACKAGE_NAME quorrel)
set(CPACK_PACKAGE_VENDOR "The quorrel authors")
set(CPACK_PACKAGE_CONTACT "${QUORREL_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR set to the staging folder and the prefix /usr, so
# the absolute /etc paths stay inside the package and the unit written at
# install time names /usr/sbin, whatever prefix the build was configured with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL client)
if(TARGET quorrel-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quorrel)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "share end-to-end encrypted notes from a terminal
quorrel seals a note on the user's machine (XChaCha20-Poly1305 under a key
derived with PBKDF2-HMAC-SHA-256 from a password), uploads only the sealed
bytes to a note service, and prints a link that opens it. The password
travels in the link's fragment, which is never sent to a server.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quorrel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "sqlite3, postgresql, nginx, quorrel")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${debian}/server/conffiles;${debian}/server/postinst;${debian}/server/prerm;${debian}/server/postrm")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "self-hostable service for end-to-end encrypted notes
quorrel-server keeps sealed notes, abuse reports and contact messages in an
SQLite database, or in a PostgreSQL database shared by several instances,
and answers the API the quorrel client speaks, over HTTP or HTTPS. It never
sees a note's text or password. A hardened systemd unit, the operator's
guide and an nginx site for two instances are included.")

include(CPack)
