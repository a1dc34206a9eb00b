# mbedTLS's crypto library, 2.x or 3.x, as the target mrvn::mbedcrypto,
# found the ways a firmware's build system provides it, the first that
# answers:
#   1. MRVN_MBEDTLS_INCLUDE_DIR and MRVN_MBEDCRYPTO_LIBRARY, when both are
#      given (the router builds name the archive that scripts/build-mbedtls built);
#   2. mbedTLS's own CMake package, MbedTLSConfig.cmake, which 3.x installs
#      (CMAKE_PREFIX_PATH points at it): its MbedTLS::mbedcrypto;
#   3. pkg-config's mbedcrypto.pc, where the library ships one
#      (PKG_CONFIG_PATH points at it);
#   4. the header and the library on the search paths: Debian 12's
#      libmbedtls-dev (2.28) has neither a package file nor a .pc, and a
#      cross-build's sysroot holds what scripts/build-mbedtls built.
# The router build takes a static archive, so that the daemon carries only
# the functions it calls: from the package only a static library, never
# pkg-config's, which names libraries by -l. Other builds link the shared
# library where there is one.
set(mrvn_mbedcrypto_found "")
if(MRVN_MBEDTLS_INCLUDE_DIR AND MRVN_MBEDCRYPTO_LIBRARY)
  set(mrvn_mbedcrypto_found "${MRVN_MBEDCRYPTO_LIBRARY} (MRVN_MBEDCRYPTO_LIBRARY)")
else()
  find_package(MbedTLS CONFIG QUIET)
  foreach(candidate MbedTLS::mbedcrypto MbedTLS::mbedcrypto_static)
    if(TARGET ${candidate} AND NOT mrvn_mbedcrypto_found)
      get_target_property(type ${candidate} TYPE)
      if(NOT MRVN_ROUTER OR type STREQUAL "STATIC_LIBRARY")
        add_library(mrvn::mbedcrypto INTERFACE IMPORTED)
        target_link_libraries(mrvn::mbedcrypto INTERFACE ${candidate})
        set(mrvn_mbedcrypto_found "${candidate} of the CMake package in ${MbedTLS_DIR}")
      endif()
    endif()
  endforeach()
  if(NOT mrvn_mbedcrypto_found AND NOT MRVN_ROUTER)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(MRVN_PC_MBEDCRYPTO QUIET IMPORTED_TARGET mbedcrypto)
      if(MRVN_PC_MBEDCRYPTO_FOUND)
        add_library(mrvn::mbedcrypto INTERFACE IMPORTED)
        target_link_libraries(mrvn::mbedcrypto INTERFACE PkgConfig::MRVN_PC_MBEDCRYPTO)
        set(mrvn_mbedcrypto_found "pkg-config's mbedcrypto ${MRVN_PC_MBEDCRYPTO_VERSION} (${MRVN_PC_MBEDCRYPTO_LINK_LIBRARIES})")
      endif()
    endif()
  endif()
  if(NOT mrvn_mbedcrypto_found)
    find_path(MRVN_MBEDTLS_INCLUDE_DIR mbedtls/aes.h)
    if(MRVN_ROUTER)
      find_library(MRVN_MBEDCRYPTO_LIBRARY NAMES libmbedcrypto.a)
    else()
      find_library(MRVN_MBEDCRYPTO_LIBRARY NAMES mbedcrypto)
    endif()
    if(NOT MRVN_MBEDTLS_INCLUDE_DIR OR NOT MRVN_MBEDCRYPTO_LIBRARY)
      message(FATAL_ERROR "mbedTLS's crypto library was not found: install it (Debian: libmbedtls-dev), point "
                          "CMAKE_PREFIX_PATH at its CMake package or PKG_CONFIG_PATH at its mbedcrypto.pc, or "
                          "name it with -DMRVN_MBEDTLS_INCLUDE_DIR= and -DMRVN_MBEDCRYPTO_LIBRARY=")
    endif()
    set(mrvn_mbedcrypto_found "${MRVN_MBEDCRYPTO_LIBRARY}")
  endif()
endif()
if(NOT TARGET mrvn::mbedcrypto)
  add_library(mrvn::mbedcrypto UNKNOWN IMPORTED)
  set_target_properties(mrvn::mbedcrypto PROPERTIES
    IMPORTED_LOCATION "${MRVN_MBEDCRYPTO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MRVN_MBEDTLS_INCLUDE_DIR}")
endif()
message(STATUS "mbedTLS crypto library: ${mrvn_mbedcrypto_found}")
