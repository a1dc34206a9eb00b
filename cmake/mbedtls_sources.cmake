# Read by mbedTLS's own CMake after its project() (CMAKE_PROJECT_INCLUDE,
# given by scripts/build-mbedtls): the router builds' own source for the
# library, built into its crypto archive with the library's own compiler,
# flags and headers once the library's directories have been read (a
# deferred call reads its variables when it runs, in this directory).
set(mrvn_sha1_block "${CMAKE_CURRENT_LIST_DIR}/mbedtls_sha1_block.c")
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL target_sources mbedcrypto PRIVATE "${mrvn_sha1_block}")
