# mbedTLS's crypto library as the target mrvn::mbedcrypto. The router build
# takes a static archive, so that the daemon carries only the functions it
# calls: the one scripts/mbedtls builds (named by scripts/build, or found in
# a cross-build's sysroot), else Debian's libmbedtls-dev. Other builds link
# Debian's shared library.
find_path(MRVN_MBEDTLS_INCLUDE_DIR mbedtls/aes.h REQUIRED)
if(MRVN_ROUTER)
  find_library(MRVN_MBEDCRYPTO_LIBRARY NAMES libmbedcrypto.a REQUIRED)
else()
  find_library(MRVN_MBEDCRYPTO_LIBRARY NAMES mbedcrypto REQUIRED)
endif()
add_library(mrvn::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(mrvn::mbedcrypto PROPERTIES
  IMPORTED_LOCATION "${MRVN_MBEDCRYPTO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MRVN_MBEDTLS_INCLUDE_DIR}")
message(STATUS "mbedTLS crypto library: ${MRVN_MBEDCRYPTO_LIBRARY}")
