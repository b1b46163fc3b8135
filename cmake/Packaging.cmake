# Installed layout (desktop entry, AppStream data, icons, man pages) and the
# Debian package. Every version number comes from project(); the release date
# below is the one other fact a release changes.

set(ZOMAR_RELEASE_DATE "2026-12-12")
set(ZOMAR_HOMEPAGE "https://www.zomar.example.org/")
set(ZOMAR_PROJECT_LICENSE "LicenseRef-proprietary")

set(_zomar_data ${PROJECT_SOURCE_DIR}/data)
set(_zomar_art ${PROJECT_SOURCE_DIR}/art)
set(_zomar_gen ${PROJECT_BINARY_DIR}/data)

# Desktop integration
install(FILES ${_zomar_data}/zomar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${_zomar_data}/zomar.metainfo.xml.in ${_zomar_gen}/zomar.metainfo.xml @ONLY)
install(FILES ${_zomar_gen}/zomar.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(_zomar_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${_zomar_art}/zomar.svg DESTINATION ${_zomar_icons}/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${_zomar_art}/icons/zomar-${size}.png
          DESTINATION ${_zomar_icons}/${size}x${size}/apps RENAME zomar.png)
endforeach()

# Prometheus: scrape configuration, rules and their test, as examples to copy
install(FILES ${_zomar_data}/prometheus/prometheus.yml ${_zomar_data}/prometheus/zomar-rules.yml
              ${_zomar_data}/prometheus/zomar-ranges.yml ${_zomar_data}/prometheus/zomar-rules.test.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)

# systemd units of zomar-exporter and zomar-gateway, installed disabled. ExecStart
# names /usr/bin, where the package puts the binaries; an install elsewhere gets its own path.
foreach(program zomar-exporter zomar-gateway)
  install(CODE "
    file(READ \"${_zomar_data}/systemd/${program}.service\" unit)
    string(REPLACE \"/usr/bin/${program}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
           unit \"\${unit}\")
    file(WRITE \"${_zomar_gen}/systemd/${program}.service\" \"\${unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         FILES \"${_zomar_gen}/systemd/${program}.service\")
  ")
endforeach()

# Man pages: data/man/<program>.1, or <program>.1.in with @PROJECT_VERSION@ and
# @ZOMAR_RELEASE_DATE@ filled in. A program's page is installed when its target
# is built; a new program only adds its page and its name to this list.
set(_zomar_man_pages)
foreach(program zomar zomar-sim zomar-cli zomar-exporter zomar-gateway)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(page ${_zomar_gen}/man/${program}.1)
  if(EXISTS ${_zomar_data}/man/${program}.1.in)
    configure_file(${_zomar_data}/man/${program}.1.in ${page} @ONLY)
  elseif(EXISTS ${_zomar_data}/man/${program}.1)
    configure_file(${_zomar_data}/man/${program}.1 ${page} COPYONLY)
  else()
    message(AUTHOR_WARNING "No man page for ${program} in data/man")
    continue()
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND gzip -9 -n -c ${page} > ${page}.gz
    DEPENDS ${page} VERBATIM)
  list(APPEND _zomar_man_pages ${page}.gz)
endforeach()
add_custom_target(zomar_man_pages ALL DEPENDS ${_zomar_man_pages})
install(FILES ${_zomar_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian package: cpack -G DEB in the build directory gives zomar_<version>_<arch>.deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zomar)
set(CPACK_PACKAGE_VENDOR "ZOMar developers")
set(CPACK_PACKAGE_CONTACT "ZOMar developers <zomar@zomar.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for Ethernet I/O controllers")
set(CPACK_PACKAGE_DESCRIPTION
  "ZOMar reads the eight analog inputs of small Ethernet I/O controllers, shows
them as bars and scaled values, and reads and sets their eight digital outputs
over eight-byte UDP datagrams. The user interface is in Hungarian.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZOMAR_HOMEPAGE})
# dpkg-shlibdeps adds the libraries the binaries link (zomar-exporter and zomar-gateway
# bring libmicrohttpd12, libyaml-cpp0.7, libcrypt1 and libmodbus5 that way); the platform plugins
# (xcb) are loaded at run time and would only be recommended by libqt6gui6.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd: postinst creates the group zomar with groupadd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
set(ZOMAR_INSTALLED_BINARY /usr/${CMAKE_INSTALL_BINDIR}/zomar) # the DEB generator installs under /usr
configure_file(${_zomar_data}/debian/postinst.in ${_zomar_gen}/debian/postinst @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_zomar_gen}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack --config CPackSourceConfig.cmake: the sources without VCS data and builds
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/\\\\.cache/" "\\\\.user$")
include(CPack)
