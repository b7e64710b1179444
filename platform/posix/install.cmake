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
    else()
      message(STATUS \"Installing: \${settings}\")
      file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/settings.ini\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VESTREL_INSTALL_BIN}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE MESSAGE_NEVER)
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${settings}\")
  endif()
")
