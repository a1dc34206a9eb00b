# Shared by the toolchain files: a Linux cross-build for MRVN_TRIPLET with
# Debian's cross compiler. Libraries for the target that the archive does
# not have for it (mbedTLS, GoogleTest) come from MRVN_SYSROOT (declared in
# CMakeLists.txt), where scripts/build --cross installs what it built for
# the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MRVN_PROCESSOR})
set(CMAKE_C_COMPILER ${MRVN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MRVN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MRVN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${MRVN_TRIPLET})
if(MRVN_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MRVN_SYSROOT})
endif()
list(APPEND CMAKE_FIND_ROOT_PATH /)
# Tests are listed and run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${MRVN_PROCESSOR} -L /usr/${MRVN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
