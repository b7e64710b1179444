# `cmake --install`: the program in bin/, its systemd unit in
# lib/systemd/system/ and the user the unit runs as in lib/sysusers.d/.
# The unit names the program under the install prefix.
install(TARGETS vestrel-server RUNTIME DESTINATION bin)
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${CMAKE_SOURCE_DIR}/dist/vestrel-server.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/\" unit \"\${unit}\")
  message(STATUS \"Installing: \${unit_dir}/vestrel-server.service\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/vestrel-server.service\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/vestrel-server.service\")
")
install(FILES ${CMAKE_SOURCE_DIR}/dist/vestrel-server.sysusers DESTINATION lib/sysusers.d
        RENAME vestrel-server.conf)
