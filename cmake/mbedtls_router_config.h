/* Read by mbedTLS's own configuration, last (MBEDTLS_USER_CONFIG_FILE), for
 * the router builds' static library: the x86 instruction-set paths, which no
 * router processor has, stay out, so that an x86-64 build carries what a
 * router's does. */
#undef MBEDTLS_AESNI_C
#undef MBEDTLS_PADLOCK_C
/* AES from one table a direction, rotated for the other three columns: the
 * tables the library makes at its first use (account creation) are 2.6 KiB
 * of memory for the daemon's life instead of 8.7, and the code is smaller
 * too (doc/building.md, "Size"). */
#define MBEDTLS_AES_FEWER_TABLES
/* SHA-1's block function from mbedtls_sha1_block.c: the 80 steps in a
 * loop, where the library writes out each one; 406 bytes of code on x86-64
 * instead of 4,762, a tenth of the daemon's. The library offers that
 * choice for SHA-256 (MBEDTLS_SHA256_SMALLER), not for SHA-1
 * (doc/building.md, "Size"). */
#define MBEDTLS_SHA1_PROCESS_ALT
