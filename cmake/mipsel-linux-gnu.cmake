# Cross-build for mipsel-linux-gnu with Debian's cross compiler. OpenSSL and GoogleTest
# for the target come from MRVN_SYSROOT (Debian's mipsel-linux-gnu packages unpacked
# there by scripts/cross) or, when it is unset, from multiarch installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
if(DEFINED ENV{MRVN_SYSROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{MRVN_SYSROOT})
  include_directories(SYSTEM $ENV{MRVN_SYSROOT}/usr/include/mipsel-linux-gnu)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /)
# Tests are listed and run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
