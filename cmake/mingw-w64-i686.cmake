# Cross-compiling for 32-bit Windows (i686) with mingw-w64 on Debian:
#   cmake -S . -B build-windows-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# The handheld's word size: 32-bit pointers and size_t, 32-bit long,
# doubles stored as two 32-bit halves by plain code. Statically linked like
# the 64-bit build; ctest runs every program under 32-bit Wine (wine32) in a
# win32 prefix of this build tree.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VESTREL_MINGW_PREFIX i686-w64-mingw32)
set(VESTREL_WINE_RUNNER wine32-run.sh)
set(VESTREL_WINEARCH win32)
# The linker's name of the stdcall WinMain (shell/main_dialog.h).
set(VESTREL_ENTRY_SYMBOL _WinMain@16)
# SSE2 arithmetic, as on every other build: x87 code computes doubles in
# extended precision and rounds twice (text/decimal.h).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
