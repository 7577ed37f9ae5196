# SPDX-License-Identifier: MIT
# Install rules, which the Debian package (debian/) uses too.
#   cmake --install <build> [--prefix DIR]   tcp_server and tcp_server_probe in bin/, the
#                                            server's systemd unit in lib/systemd/system/, the
#                                            manuals in share/man/man8/ and share/man/man1/
include(GNUInstallDirs)

set(TCP_SERVER_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes: relative to the install prefix, or absolute")

install(TARGETS tcp_server tcp_server_probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its absolute path, known only once the prefix is: written at
# install time, so `cmake --install --prefix` and the package (prefix /usr) each get theirs.
set(unit_template "${CMAKE_CURRENT_SOURCE_DIR}/packaging/tcp_server.service.in")
set(unit_file "${CMAKE_CURRENT_BINARY_DIR}/packaging/tcp_server.service")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(installed_binary "${CMAKE_INSTALL_BINDIR}/tcp_server")
else()
  set(installed_binary "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tcp_server")
endif()
install(CODE "
  set(TCP_SERVER_INSTALLED_BINARY \"${installed_binary}\")
  configure_file(\"${unit_template}\" \"${unit_file}\" @ONLY)
")
install(FILES "${unit_file}" DESTINATION ${TCP_SERVER_SYSTEMD_UNIT_DIR})
install(FILES doc/tcp_server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES doc/tcp_server_probe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
