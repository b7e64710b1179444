# The Windows package: `cpack -G ZIP` (or plain `cpack`) in the build tree
# gives vestrel-VERSION-win64.zip (win32 from the 32-bit build), one folder
# holding vestrel.exe, an example settings.ini (UTF-8, every value line
# commented out, CR LF line ends for Notepad) and the README with the
# pictures it shows. With VESTREL_WINDOWS_32BIT_EXE (the 32-bit build's
# vestrel.exe) the 64-bit package holds it too, as vestrel32.exe beside the
# other: both read the one settings.ini. Only the "vestrel" component goes
# in, whatever else has install rules.
set(VESTREL_WINDOWS_32BIT_EXE "" CACHE FILEPATH
  "The 32-bit build's vestrel.exe, packed as vestrel32.exe beside the 64-bit one")
set(VESTREL_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package-files)
configure_file(${CMAKE_SOURCE_DIR}/dist/windows/settings.ini ${VESTREL_PACKAGE_STAGE}/settings.ini
  @ONLY NEWLINE_STYLE CRLF)

install(TARGETS vestrel RUNTIME DESTINATION . COMPONENT vestrel)
if(VESTREL_WINDOWS_32BIT_EXE)
  install(PROGRAMS ${VESTREL_WINDOWS_32BIT_EXE} DESTINATION . RENAME vestrel32.exe COMPONENT vestrel)
  # Stripped like vestrel.exe: CPACK_STRIP_FILES strips only this build's
  # targets (this build's strip reads 32-bit programs too).
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/vestrel32.exe\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT vestrel)
endif()
install(FILES ${VESTREL_PACKAGE_STAGE}/settings.ini ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION . COMPONENT vestrel)
# The README's pages and pictures, so its links work in the unpacked folder.
file(GLOB VESTREL_DOC_PAGES ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${VESTREL_DOC_PAGES} DESTINATION docs COMPONENT vestrel)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vestrel)
set(CPACK_PACKAGE_VENDOR "Vestrel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPS position reporter for Windows")
set(CPACK_PACKAGE_FILE_NAME vestrel-${PROJECT_VERSION}-${VESTREL_WINEARCH})
# Unpacked, the zip gives a folder of its own: settings.ini is read beside
# the executable.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Vestrel;vestrel;/")
include(CPack)
