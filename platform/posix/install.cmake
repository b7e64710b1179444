# `cmake --install build --prefix DIR`: vestrel and its settings.ini in
# DIR/bin (settings.ini is read beside the executable), the simulated GPS
# and the report server beside them, the README in DIR/share/doc/vestrel.
set(VESTREL_INSTALL_BIN bin)
set(VESTREL_INSTALL_DOC share/doc/vestrel)

install(TARGETS vestrel RUNTIME DESTINATION ${VESTREL_INSTALL_BIN})
foreach(tool vestrel_sim_gps vestrel_report_server)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${VESTREL_INSTALL_BIN})
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${VESTREL_INSTALL_DOC})
install(FILES ${CMAKE_SOURCE_DIR}/docs/terminal-dialog.png DESTINATION ${VESTREL_INSTALL_DOC}/docs)

# The example settings.ini: mode 600 from the start (it is meant to hold a
# password), and never over a settings.ini that is there already.
install(CODE "
  set(settings \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESTREL_INSTALL_BIN}/settings.ini\")
  if(EXISTS \"\${settings}\" OR IS_SYMLINK \"\${settings}\")
    message(STATUS \"Keeping: \${settings} (already there)\")
  else()
    message(STATUS \"Installing: \${settings}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/settings.ini\"
         DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESTREL_INSTALL_BIN}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE MESSAGE_NEVER)
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${settings}\")
")
