# Shared by the musl toolchain files: a Linux build for MRVN_PROCESSOR with
# the compiler driver of the musl prefix MRVN_MUSL that
# scripts/build-musl-sysroot lays out (Debian's gcc for MRVN_TRIPLET, whose file of driver settings takes
# headers, start files and libraries from the prefix alone: musl, and libgcc and libstdc++
# built against it). The options that choose the link (declared in
# CMakeLists.txt):
#   MRVN_MUSL_STATIC=ON   static position-independent executables, that map
#                         nothing but themselves
#   otherwise             dynamic ones, as a router's packages are, whose
#                         interpreter is the router's /lib/ld-musl-ARCH.so.1
#                         (MRVN_MUSL_INTERP names another)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MRVN_PROCESSOR})

# try_compile's test programs are built as the project is.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MRVN_MUSL MRVN_MUSL_STATIC MRVN_MUSL_INTERP)
if(NOT MRVN_MUSL)
  # The one check that builds a project of its own, check_ipo_supported(),
  # hands on no variables: it tries the compiler and its archiver as they
  # were found.
  get_property(mrvn_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
  if(mrvn_in_try_compile)
    return()
  endif()
endif()
if(NOT MRVN_MUSL OR NOT EXISTS ${MRVN_MUSL}/bin/c++ OR NOT EXISTS ${MRVN_MUSL}/lib/libstdc++.a)
  message(FATAL_ERROR "MRVN_MUSL names no musl prefix (scripts/build-musl-sysroot builds one): '${MRVN_MUSL}'")
endif()
set(CMAKE_C_COMPILER ${MRVN_MUSL}/bin/cc)
set(CMAKE_CXX_COMPILER ${MRVN_MUSL}/bin/c++)
# Whole-program optimisation needs the archiver's plugin wrappers.
set(CMAKE_AR ${MRVN_TRIPLET}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MRVN_TRIPLET}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_AR ${MRVN_TRIPLET}-gcc-ar)
set(CMAKE_CXX_COMPILER_RANLIB ${MRVN_TRIPLET}-gcc-ranlib)
set(CMAKE_C_COMPILER_AR ${MRVN_TRIPLET}-gcc-ar)
set(CMAKE_C_COMPILER_RANLIB ${MRVN_TRIPLET}-gcc-ranlib)
# The processor's binutils, which the driver's name does not lead CMake to.
foreach(tool nm readelf objdump objcopy strip)
  string(TOUPPER ${tool} variable)
  set(CMAKE_${variable} ${MRVN_TRIPLET}-${tool} CACHE FILEPATH "")
endforeach()

file(GLOB mrvn_musl_loader RELATIVE ${MRVN_MUSL}/lib ${MRVN_MUSL}/lib/ld-musl-*.so.1)
set(MRVN_MUSL_ROUTER_INTERP /lib/${mrvn_musl_loader})

# Every link writes its map beside its output (OUTPUT.map), which
# Binary.NothingBuiltForGlibc reads: each file a program is made of was built against
# musl. A shared object names every library it takes a symbol from, so that
# a symbol musl does not have fails its link as it fails a program's.
set(mrvn_musl_map "-Wl,-Map=%.map")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${mrvn_musl_map} -Wl,-z,defs")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${mrvn_musl_map} -Wl,-z,defs")
if(MRVN_MUSL_STATIC)
  # Last on the line: CMake's own -pie for a position-independent
  # executable would undo it.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${mrvn_musl_map}")
  foreach(language C CXX)
    set(CMAKE_${language}_LINK_EXECUTABLE "<CMAKE_${language}_COMPILER> <FLAGS> <CMAKE_${language}_LINK_FLAGS>")
    string(APPEND CMAKE_${language}_LINK_EXECUTABLE " <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -static-pie")
  endforeach()
elseif(MRVN_MUSL_INTERP)
  # Among the linker flags, so that an executable's own option comes later.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${mrvn_musl_map} -Wl,--dynamic-linker=${MRVN_MUSL_INTERP}")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${mrvn_musl_map}")
endif()

# Libraries built for the target (mbedTLS, GoogleTest) are in the sysroot
# that holds the musl prefix (scripts/build-musl-sysroot).
get_filename_component(mrvn_musl_sysroot ${MRVN_MUSL} DIRECTORY)
set(CMAKE_FIND_ROOT_PATH ${MRVN_MUSL} ${mrvn_musl_sysroot} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs run under user-mode emulation, whose root for the loader's path
# is the prefix; on this processor through musl's loader itself.
if(MRVN_PROCESSOR STREQUAL "x86_64")
  if(NOT MRVN_MUSL_STATIC)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MRVN_MUSL}/lib/${mrvn_musl_loader})
  endif()
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${MRVN_PROCESSOR} -L ${MRVN_MUSL})
endif()
