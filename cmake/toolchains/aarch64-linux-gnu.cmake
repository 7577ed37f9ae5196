# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain and the multiarch
# ":arm64" development packages (Boost, GoogleTest), whose CMake packages live under
# /usr/lib/aarch64-linux-gnu/cmake. Programs built here, tests included, run through qemu-user.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the arm64 libraries and their CMake packages sit beside the host's, under
# /usr/lib/aarch64-linux-gnu. Naming the architecture makes find_package look there and never
# in /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No "-L": the target programs take the multiarch libc6:arm64 from /lib/aarch64-linux-gnu, as on
# a real arm64 machine (the cross sysroot's own libc hangs threaded programs under qemu-user).
# An absolute path, because the test harness starts the server through it with execv.
find_program(TCP_SERVER_QEMU qemu-aarch64 PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(TCP_SERVER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TCP_SERVER_QEMU}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)
endif()
