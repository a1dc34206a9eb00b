# Shared by the musl toolchain files: a Linux build for MRVN_TRIPLET's
# processor with Debian's gcc for it, against the musl that scripts/musl
# built into MRVN_MUSL, instead of the compiler's own glibc. The options
# that choose the link (declared in CMakeLists.txt):
#   MRVN_MUSL_STATIC=ON   static position-independent executables, that map
#                         nothing but themselves
#   otherwise             dynamic ones, as a router's packages are, whose
#                         interpreter is the router's /lib/ld-musl-ARCH.so.1
#                         (MRVN_MUSL_INTERP names another)
# The compiler keeps none of its own libc paths: headers and libraries are
# named here, so glibc's cannot slip in (gcc searches its own library
# directories before any sysroot's). libstdc++ and libgcc are the
# compiler's static archives, linked in by name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MRVN_PROCESSOR})
set(CMAKE_C_COMPILER ${MRVN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MRVN_TRIPLET}-g++)
# Whole-program optimisation needs the archiver's plugin wrappers.
set(CMAKE_AR ${MRVN_TRIPLET}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MRVN_TRIPLET}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER_AR ${MRVN_TRIPLET}-gcc-ar)
set(CMAKE_CXX_COMPILER_RANLIB ${MRVN_TRIPLET}-gcc-ranlib)
set(CMAKE_C_COMPILER_AR ${MRVN_TRIPLET}-gcc-ar)
set(CMAKE_C_COMPILER_RANLIB ${MRVN_TRIPLET}-gcc-ranlib)

# try_compile's test programs are built as the project is.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MRVN_MUSL MRVN_MUSL_STATIC MRVN_MUSL_INTERP)
if(NOT MRVN_MUSL)
  # The one check that builds a project of its own, check_ipo_supported(),
  # hands on no variables: it tries the compiler and its archiver as they
  # are, on their own C library.
  get_property(mrvn_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
  if(mrvn_in_try_compile)
    return()
  endif()
endif()
if(NOT MRVN_MUSL OR NOT EXISTS ${MRVN_MUSL}/lib/libc.a)
  message(FATAL_ERROR "MRVN_MUSL names no musl prefix (scripts/musl builds one): '${MRVN_MUSL}'")
endif()

file(GLOB mrvn_musl_loader RELATIVE ${MRVN_MUSL}/lib ${MRVN_MUSL}/lib/ld-musl-*.so.1)
set(MRVN_MUSL_ROUTER_INTERP /lib/${mrvn_musl_loader})
set(mrvn_musl_interp ${MRVN_MUSL_ROUTER_INTERP})
if(MRVN_MUSL_INTERP)
  set(mrvn_musl_interp ${MRVN_MUSL_INTERP})
endif()

# Headers: libstdc++'s, with scripts/musl's corrected configuration first,
# gcc's own, then musl's and the kernel's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE mrvn_musl_search)
string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" mrvn_musl_search "${mrvn_musl_search}")
string(REGEX REPLACE "\n" ";" mrvn_musl_search "${CMAKE_MATCH_1}")
set(mrvn_musl_cxx_includes "-isystem ${MRVN_MUSL}/include/c++-musl")
foreach(dir IN LISTS mrvn_musl_search)
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/")
    string(APPEND mrvn_musl_cxx_includes " -isystem ${dir}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE mrvn_musl_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(mrvn_musl_c_includes "-nostdinc -isystem ${mrvn_musl_gcc_include} -isystem ${MRVN_MUSL}/include")
set(CMAKE_C_FLAGS_INIT "${mrvn_musl_c_includes}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${mrvn_musl_cxx_includes} -isystem ${mrvn_musl_gcc_include}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${MRVN_MUSL}/include")

# Linking: musl's start files around gcc's, and the libraries by name.
foreach(file crtbeginS.o crtendS.o libgcc.a libgcc_eh.a libstdc++.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(MAKE_C_IDENTIFIER ${file} name)
  set(mrvn_musl_${name} ${path})
endforeach()
set(mrvn_musl_libs "-L${MRVN_MUSL}/lib ${mrvn_musl_libgcc_a} ${mrvn_musl_libgcc_eh_a}")
string(APPEND mrvn_musl_libs " -lmrvn-musl-compat -lc ${mrvn_musl_libgcc_a}")
set(mrvn_musl_cxx_libs "${mrvn_musl_libstdc___a} ${mrvn_musl_libs}")
# libstdc++.a was built for glibc, and scripts/mbedtls's archive takes
# glibc's headers: some of their sections call what musl does not have
# (arc4random, the fortified __*_chk functions). Every link drops the
# sections nothing calls, so that only what is called must resolve.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--gc-sections")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--gc-sections")
if(MRVN_MUSL_STATIC)
  set(mrvn_musl_start "-static-pie -Wl,--no-dynamic-linker ${MRVN_MUSL}/lib/rcrt1.o")
else()
  # Among the linker flags, so that an executable's own option comes later.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--dynamic-linker=${mrvn_musl_interp}")
  set(mrvn_musl_start "-pie ${MRVN_MUSL}/lib/Scrt1.o")
endif()
set(mrvn_musl_init "${MRVN_MUSL}/lib/crti.o ${mrvn_musl_crtbeginS_o}")
set(mrvn_musl_end "${mrvn_musl_crtendS_o} ${MRVN_MUSL}/lib/crtn.o")
set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_C_LINK_FLAGS> <LINK_FLAGS> -nostdlib")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -nostdlib")
string(APPEND CMAKE_C_LINK_EXECUTABLE " ${mrvn_musl_start} ${mrvn_musl_init} <OBJECTS> -o <TARGET>"
                                      " <LINK_LIBRARIES> ${mrvn_musl_libs} ${mrvn_musl_end}")
string(APPEND CMAKE_CXX_LINK_EXECUTABLE " ${mrvn_musl_start} ${mrvn_musl_init} <OBJECTS> -o <TARGET>"
                                        " <LINK_LIBRARIES> ${mrvn_musl_cxx_libs} ${mrvn_musl_end}")
# Preloaded shims: shared objects on musl's libc.
set(CMAKE_CXX_CREATE_SHARED_MODULE "<CMAKE_CXX_COMPILER> <CMAKE_SHARED_MODULE_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS>")
string(APPEND CMAKE_CXX_CREATE_SHARED_MODULE " <LINK_FLAGS> -nostdlib -shared ${mrvn_musl_init} <OBJECTS>"
                                             " -o <TARGET> <LINK_LIBRARIES> ${mrvn_musl_cxx_libs} ${mrvn_musl_end}")
set(CMAKE_CXX_CREATE_SHARED_LIBRARY "${CMAKE_CXX_CREATE_SHARED_MODULE}")

# Libraries built for the target (mbedTLS, GoogleTest) are in the sysroot
# that holds the musl prefix (scripts/musl).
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
