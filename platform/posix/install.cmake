# `cmake --install build --prefix DIR`: vestrel and its settings.ini in
# DIR/bin (settings.ini is read beside the executable), the simulated GPS,
# the test server and vestrel-server (where built) beside them, the
# README, the docs pages and their pictures in DIR/share/doc/vestrel.
#
# Into /usr (the Debian package, cmake/package_debian.cmake) the example
# goes to /usr/share/vestrel/settings.ini instead: /usr/bin/vestrel reads
# the user's ~/.config/vestrel/settings.ini, which it makes from that
# example at its first run.
set(VESTREL_INSTALL_BIN bin)
set(VESTREL_INSTALL_DOC share/doc/vestrel)

install(TARGETS vestrel RUNTIME DESTINATION ${VESTREL_INSTALL_BIN})
foreach(tool vestrel_sim_gps vestrel_test_server vestrel-server)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${VESTREL_INSTALL_BIN})
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${VESTREL_INSTALL_DOC})
# The docs pages with every picture they show (docs/*.md and docs/*.png).
file(GLOB VESTREL_DOC_PAGES ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${VESTREL_DOC_PAGES} DESTINATION ${VESTREL_INSTALL_DOC}/docs)

# The example settings.ini: mode 600 from the start (it is meant to hold a
# password), and never over a settings.ini that is there already. Into
# /usr it is the example that each user's copy is made from, readable by
# all (it holds no secret). (file(INSTALL) puts DESTDIR in front by itself.)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/settings.ini\"
         DESTINATION /usr/share/vestrel
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  else()
    set(settings \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESTREL_INSTALL_BIN}/settings.ini\")
    if(EXISTS \"\${settings}\" OR IS_SYMLINK \"\${settings}\")
      message(STATUS \"Keeping: \${settings} (already there)\")
      # Listed all the same: an uninstall by the manifest takes it too.
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${settings}\")
    else()
      message(STATUS \"Installing: \${settings}\")
      file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/settings.ini\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VESTREL_INSTALL_BIN}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE MESSAGE_NEVER)
    endif()
  endif()
")

# The manual pages, with this version in their title line, gzipped at build
# time (gzip -n: the same bytes on every build) into DIR/share/man:
# vestrel(1) and its two tools, vestrel-server(8).
set(VESTREL_MAN_PAGES vestrel.1 vestrel_sim_gps.1 vestrel_test_server.1)
if(TARGET vestrel-server)
  list(APPEND VESTREL_MAN_PAGES vestrel-server.8)
endif()
set(VESTREL_MAN_ZIPPED)
foreach(page ${VESTREL_MAN_PAGES})
  set(zipped ${CMAKE_BINARY_DIR}/man/${page}.gz)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${zipped}
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/man/${page} > ${zipped}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND VESTREL_MAN_ZIPPED ${zipped})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${zipped} DESTINATION share/man/man${section})
endforeach()
add_custom_target(vestrel_man_pages ALL DEPENDS ${VESTREL_MAN_ZIPPED})
