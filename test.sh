#!/usr/bin/env bash
# Builds Vestrel from scratch and runs every test: the plain build, then a
# ThreadSanitizer build of the unit tests, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")"
./deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTREL_SANITIZE=thread -DVESTREL_INTEGRATION=OFF
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -j"$jobs"

# The Windows build, cross-compiled with mingw-w64 and tested under Wine. The
# Wine prefix lives in the build tree; its server is started and warmed
# before the build (test discovery runs Wine) and stopped at the end.
(
  export WINEPREFIX="$PWD/build-windows/wineprefix"
  trap 'timeout 30 wineserver -k >/dev/null 2>&1 || true' EXIT
  cmake/wine-run.sh cmd /c exit
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-windows -j"$jobs"
  ctest --test-dir build-windows --output-on-failure -j"$jobs"
)
