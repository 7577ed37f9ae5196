# Install rules and Debian packages.
#   cmake --install <build> [--prefix DIR]   tcp_server in bin/, its systemd unit in
#                                            lib/systemd/system/
#   cpack --config <build>/CPackConfig.cmake a .deb for the build's target architecture
include(GNUInstallDirs)

set(TCP_SERVER_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")

install(TARGETS tcp_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the binary by its absolute path, known only once the prefix is: written at
# install time, so `cmake --install --prefix` and the packages (prefix /usr) each get theirs.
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

# A client for one round trip, for checking an installed server; not part of any package.
add_executable(tcp_server_probe EXCLUDE_FROM_ALL packaging/probe.cpp)
target_compile_features(tcp_server_probe PRIVATE cxx_std_17)
tcp_server_warnings(tcp_server_probe)

# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME tcp-server)
set(CPACK_PACKAGE_VENDOR "tcp_server developers")
set(CPACK_PACKAGE_CONTACT "tcp_server developers <tcp-server@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Listens on TCP port 3001 and writes every message a client sends \
back to it once the client has shut down its sending side. Runs in the foreground, logs to \
standard output and stops on SIGINT or SIGTERM; a systemd unit is included.")
set(CPACK_GENERATOR DEB)
# Staged through DESTDIR with the real prefix /usr, so the unit written at install time names
# /usr/bin/tcp_server whatever CMAKE_INSTALL_PREFIX the build has.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The architecture of the binary, not of the machine that builds it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# dpkg-shlibdeps reads the runtime libraries from the binary; it needs the target's multiarch
# libraries installed, which a cross build has anyway. Boost.System 1.74 is header-only, so
# the linker (--as-needed by default on Debian) drops it from the binary, while the server is
# built and linked against it: depend on it by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libboost-system${Boost_VERSION_STRING}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
