# Cross-build for aarch64-linux-gnu with Debian's cross compiler. OpenSSL and GoogleTest
# for the target come from MRVN_SYSROOT (Debian's aarch64-linux-gnu packages unpacked
# there by scripts/cross) or, when it is unset, from multiarch installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
if(DEFINED ENV{MRVN_SYSROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{MRVN_SYSROOT})
  include_directories(SYSTEM $ENV{MRVN_SYSROOT}/usr/include/aarch64-linux-gnu)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /)
# Tests are listed and run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
