# The Debian package: `cpack -G DEB` in the build tree gives
# vestrel_VERSION_ARCH.deb with /usr/bin/vestrel, the tools and
# vestrel-server (where built), the documentation in /usr/share/doc/vestrel
# and the example settings in /usr/share/vestrel; the libraries it needs
# are declared by dpkg-shlibdeps. The install rules are the ordinary ones
# (platform/posix/install.cmake) into the prefix /usr.
set(VESTREL_PACKAGE_MAINTAINER "Vestrel maintainers <maintainers@example.org>" CACHE STRING
  "Maintainer of the Debian package (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vestrel-server's map page loads Leaflet from the system's copy
# (/usr/share/javascript/leaflet); without it the page has no map. The
# marker clustering beside it draws a large fleet. Added to the libraries
# that dpkg-shlibdeps finds.
if(TARGET vestrel-server)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjs-leaflet, libjs-leaflet.markercluster")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPS position reporter for a terminal")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vestrel reads NMEA 0183 from a GPS receiver on a serial port and, at a
fixed interval, posts latitude, longitude and speed to a report server
over HTTP. It shows a full-screen terminal dialog with a status log.
.
The package also holds a simulated GPS receiver and a small report
server for trying it out. Each user's settings are in
~/.config/vestrel/settings.ini, made at the first run.")

# What Debian asks of every package's documentation: the copyright and a
# compressed changelog (gzip -n: the same bytes on every build), named as
# for a native package.
string(TIMESTAMP VESTREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    # file(INSTALL) puts DESTDIR in front by itself; the gzip call does not.
    file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/debian/copyright\" DESTINATION /usr/share/doc/vestrel
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    execute_process(COMMAND gzip -9 -n -c \"${CMAKE_BINARY_DIR}/debian/changelog\"
                    OUTPUT_FILE \"\$ENV{DESTDIR}/usr/share/doc/vestrel/changelog.gz\" RESULT_VARIABLE zipped)
    if(NOT zipped EQUAL 0)
      message(FATAL_ERROR \"gzip of the changelog failed: \${zipped}\")
    endif()
  endif()
")

include(CPack)
