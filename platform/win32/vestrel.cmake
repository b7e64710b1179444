# vestrel.exe: the shared logic on the Win32 layer with the resources of
# res/. The logic's WinMain is the program's entry: mingw gives a function of
# that name C linkage, and its parameters are pointer-sized like the
# system's, so no wrapper is needed (and none with <windows.h> could declare
# it beside the logic's own declaration).
set(VESTREL_RESOURCE_INPUTS
  ${CMAKE_SOURCE_DIR}/res/resource_ids.h
  ${CMAKE_SOURCE_DIR}/res/vestrel.ico
  ${CMAKE_SOURCE_DIR}/shell/message_table.inc)
set_source_files_properties(${CMAKE_SOURCE_DIR}/res/vestrel.rc PROPERTIES
  OBJECT_DEPENDS "${VESTREL_RESOURCE_INPUTS}")

add_executable(vestrel WIN32 ${CMAKE_SOURCE_DIR}/res/vestrel.rc)
target_include_directories(vestrel PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(vestrel PROPERTIES
  LINKER_LANGUAGE CXX
  # settings.ini is read from the executable's directory.
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(vestrel PRIVATE "$<LINK_GROUP:RESCAN,vestrel_win32,vestrel_logic>")
# The runtime's start-up asks for WinMain only after our libraries have been
# searched; asking for it first takes it from the logic's library.
target_link_options(vestrel PRIVATE -Wl,--undefined=${VESTREL_ENTRY_SYMBOL})
