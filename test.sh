#!/usr/bin/env bash
# Builds Vestrel from scratch and runs its tests, in stages:
#   format   the C++ lines changed since HEAD^1 against .clang-format
#   plain    the plain build (with the benchmarks) and every test
#   tsan     a ThreadSanitizer build of the unit tests
#   asan     an AddressSanitizer and UndefinedBehaviorSanitizer build of every test
#   fuzz     a short run of each fuzz target
#   armhf    the logic on 32-bit ARM under qemu-user
#   windows  the 32-bit and 64-bit Windows builds under Wine
# `./test.sh` runs every stage in that order; `./test.sh STAGE...` runs those
# given, in the order given. A test that passed only when run once more
# (the Windows stage's) is named at the end of the run as flaky.
set -euo pipefail
cd "$(dirname "$0")"
stages=(format plain tsan asan fuzz armhf windows)
usage() { echo "usage: ./test.sh [STAGE...], where a STAGE is one of: ${stages[*]}" >&2; exit 2; }
selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${stages[@]}")
for stage in "${selected[@]}"; do
  case " ${stages[*]} " in
    *" $stage "*) ;;
    *) usage ;;
  esac
done
./deps.sh demo test
jobs=$(nproc)
mkdir -p build
export VESTREL_FLAKY_LOG=$PWD/build/flaky-tests.txt
rm -f "$VESTREL_FLAKY_LOG"

stage_format() {
  .ci/check_format.sh
}

# The benchmarks are built too, so they never stop compiling.
stage_plain() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTREL_BENCH=ON
  cmake --build build -j"$jobs"
  ctest --test-dir build --output-on-failure -j"$jobs"
}

stage_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTREL_SANITIZE=thread -DVESTREL_INTEGRATION=OFF
  cmake --build build-tsan -j"$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -j"$jobs"
}

# AddressSanitizer and UndefinedBehaviorSanitizer: every unit and integration
# test, and the vestrel binary and tools that the integration tests start,
# which are built the same way. Each process writes its reports into one
# directory, so a report from a process that a test started fails the stage
# even when the test itself saw nothing wrong.
stage_asan() {
  sanitizer_logs=$PWD/build-asan/sanitizer-logs
  rm -rf "$sanitizer_logs"
  mkdir -p "$sanitizer_logs"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTREL_SANITIZE=address,undefined
  cmake --build build-asan -j"$jobs"
  asan_status=0
  # verify_asan_link_order=0: a test may preload a library of its own into vestrel.
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0:log_path=$sanitizer_logs/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$sanitizer_logs/ubsan" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || asan_status=$?
  if [ -n "$(ls -A "$sanitizer_logs")" ]; then
    for report in "$sanitizer_logs"/*; do echo "== $report"; cat "$report"; done
    echo "test.sh: the sanitizers reported the faults above" >&2
    exit 1
  fi
  [ "$asan_status" -eq 0 ] || exit "$asan_status"
}

# The fuzz targets (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer), each for about 20 s from its seed corpus.
stage_fuzz() {
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DVESTREL_FUZZ=ON -DVESTREL_TESTS=OFF
  cmake --build build-fuzz --target vestrel_fuzzers -j"$jobs"
  ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs"
}

# The logic on the handheld's processor family and word size: 32-bit ARM
# (armhf), cross-compiled and run under qemu-user. Its unit tests and the
# receiver stream's differential only, no terminal or network test.
stage_armhf() {
  cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-armhf -j"$jobs"
  ctest --test-dir build-armhf --output-on-failure -j"$jobs"
}

# The Windows builds, cross-compiled with mingw-w64 and tested under Wine:
# first 32-bit (i686, under 32-bit Wine), whose vestrel.exe the 64-bit
# build's zip then holds too. Each Wine prefix lives in its build tree; its
# server is started and warmed before the build (test discovery runs Wine)
# and stopped at the end. Now and then a Wine program fails to start on a
# loaded machine (no output, gone within tens of milliseconds); such a test
# is run once more and named as flaky, and one that fails twice fails the
# stage.
stage_windows() {
  (
    export WINEPREFIX="$PWD/build-windows-i686/wineprefix" WINEARCH=win32
    trap 'timeout 30 wineserver -k >/dev/null 2>&1 || true' EXIT
    cmake/wine32-run.sh cmd /c exit
    cmake -S . -B build-windows-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build-windows-i686 -j"$jobs"
    .ci/ctest_once_more.sh windows-i686 build-windows-i686 --output-on-failure -j"$jobs"
  )
  (
    export WINEPREFIX="$PWD/build-windows/wineprefix"
    trap 'timeout 30 wineserver -k >/dev/null 2>&1 || true' EXIT
    cmake/wine-run.sh cmd /c exit
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVESTREL_WINDOWS_32BIT_EXE="$PWD/build-windows-i686/vestrel.exe"
    cmake --build build-windows -j"$jobs"
    .ci/ctest_once_more.sh windows build-windows --output-on-failure -j"$jobs"
  )
}

for stage in "${selected[@]}"; do
  echo "== test.sh: stage $stage"
  "stage_$stage"
done
if [ -s "$VESTREL_FLAKY_LOG" ]; then
  echo "test.sh: these tests passed only when run once more (flaky):"
  cat "$VESTREL_FLAKY_LOG"
fi
echo "test.sh: passed: ${selected[*]}"
