# `cmake --install`: vestrel-server itself goes with the other programs
# (platform/posix/install.cmake); here its systemd unit in
# lib/systemd/system/, the user the unit runs as in lib/sysusers.d/, the
# example configuration file that the unit reads and the manual page.
#
# Into /usr (the Debian package) the configuration file is
# /etc/vestrel/server.conf; into another prefix it is
# PREFIX/etc/vestrel/server.conf, and the unit names the program and the
# file under that prefix. A configuration file already there is kept.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(config_dir /etc/vestrel)
  else()
    set(config_dir \"\${CMAKE_INSTALL_PREFIX}/etc/vestrel\")
  endif()
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${CMAKE_SOURCE_DIR}/dist/vestrel-server.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/\" unit \"\${unit}\")
  string(REPLACE \"--config /etc/vestrel/server.conf\" \"--config \${config_dir}/server.conf\" unit \"\${unit}\")
  # ProtectHome=yes hides /home, /root and /run/user from the service, and a
  # program there with them: it could not start. Read-only, it can.
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/(home|root|run/user)(/|$)\")
    string(REPLACE \"ProtectHome=yes\" \"ProtectHome=read-only\" unit \"\${unit}\")
    message(STATUS \"Note: the unit has ProtectHome=read-only, since its program is under \${CMAKE_INSTALL_PREFIX}\")
  endif()
  # The service runs as the user vestrel, who must reach the program: every
  # folder above it must let others through (a home folder of mode 700 does not).
  set(folder \"\${CMAKE_INSTALL_PREFIX}\")
  while(NOT folder STREQUAL \"/\" AND NOT folder STREQUAL \"\")
    if(IS_DIRECTORY \"\${folder}\")
      execute_process(COMMAND stat -c %A \"\${folder}\" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(mode MATCHES \"^d........[-S]$\")
        message(NOTICE \"Warning: vestrel-server.service cannot start from this install: its user vestrel cannot enter \${folder} (\${mode}); install under /usr/local or /opt, or chmod o+x \${folder}\")
        break()
      endif()
    endif()
    get_filename_component(folder \"\${folder}\" DIRECTORY)
  endwhile()
  message(STATUS \"Installing: \${unit_dir}/vestrel-server.service\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/vestrel-server.service\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/vestrel-server.service\")

  set(config \"\$ENV{DESTDIR}\${config_dir}/server.conf\")
  if(EXISTS \"\${config}\")
    message(STATUS \"Keeping: \${config} (already there)\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${config}\")
  else()
    # file(INSTALL) puts DESTDIR in front by itself, and lists the file.
    file(INSTALL \"${CMAKE_SOURCE_DIR}/dist/server.conf\" DESTINATION \"\${config_dir}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")
install(FILES ${CMAKE_SOURCE_DIR}/dist/vestrel-server.sysusers DESTINATION lib/sysusers.d
        RENAME vestrel-server.conf)
