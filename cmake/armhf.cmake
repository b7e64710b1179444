# Cross-compiling the logic and its unit tests for 32-bit ARM (armhf) with
# Debian's g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# The handheld's processor family and word size: 32-bit pointers, size_t
# and long, char unsigned by default. Only the logic, the scripted fake and
# the unit tests are built (the Linux front end would need the target's
# ncursesw, the server its libraries); ctest runs each program under
# qemu-user with the target's C library from /usr/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VESTREL_ARM_PREFIX arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VESTREL_ARM_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VESTREL_ARM_PREFIX}-g++)

# GCC notes on every std::vector<uint64_t> that its argument passing changed
# in GCC 7.1; nothing here links with code built before that.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(CMAKE_FIND_ROOT_PATH /usr/${VESTREL_ARM_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(VESTREL_FRONT_END OFF CACHE BOOL "")
set(VESTREL_SERVER OFF CACHE BOOL "")
set(VESTREL_INTEGRATION OFF CACHE BOOL "")

set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-L;/usr/${VESTREL_ARM_PREFIX}")
