# mbedTLS's crypto library as the target mrvn::mbedcrypto: Debian's
# libmbedtls-dev on the build machine, or one built for the target and
# found through the toolchain's search roots. The router build takes the
# static archive, so the daemon carries only the functions it calls.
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
