# Cross-compiling for 64-bit Windows with mingw-w64 on Debian:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# (mingw-w64-i686.cmake sets the prefix, the processor and the Wine
# architecture for 32-bit Windows and includes this file.)
# The posix thread model gives std::thread; -static leaves the executables
# importing only system DLLs. ctest runs the tests under Wine through
# wine-run.sh, which keeps its Wine prefix inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT VESTREL_MINGW_PREFIX)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(VESTREL_MINGW_PREFIX x86_64-w64-mingw32)
  set(VESTREL_WINE_RUNNER wine-run.sh)
  set(VESTREL_WINEARCH win64)
  set(VESTREL_ENTRY_SYMBOL WinMain)
endif()
set(CMAKE_C_COMPILER ${VESTREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESTREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VESTREL_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VESTREL_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VESTREL_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VESTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")


# Every cross-built program runs under Wine, with the prefix of this build.
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_LIST_DIR}/${VESTREL_WINE_RUNNER};--prefix=${CMAKE_BINARY_DIR}/wineprefix")
