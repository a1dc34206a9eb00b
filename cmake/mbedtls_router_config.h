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
