/* Read by mbedTLS's own configuration, last (MBEDTLS_USER_CONFIG_FILE), for
 * the router builds' static library: the x86 instruction-set paths, which no
 * router processor has, stay out, so that an x86-64 build carries what a
 * router's does. */
#undef MBEDTLS_AESNI_C
#undef MBEDTLS_PADLOCK_C
