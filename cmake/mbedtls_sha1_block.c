/* SHA-1's block function for the router builds' mbedTLS, which their
 * configuration (mbedtls_router_config.h) takes from here instead of from
 * the library: the 80 steps of FIPS 180-4, section 6.1.2, in a loop, where
 * the library writes out each one (doc/building.md, "Size"). Built into the
 * library's archive with its own sources (mbedtls_sources.cmake). */
#include <stdint.h>

#include "mbedtls/platform_util.h"
#include "mbedtls/sha1.h"

/* 3.x marks the context's fields private; 2.x has no such mark. */
#ifndef MBEDTLS_PRIVATE
#define MBEDTLS_PRIVATE(member) member
#endif

static uint32_t rotate_left(uint32_t word, unsigned count) { return word << count | word >> (32 - count); }

int mbedtls_internal_sha1_process(mbedtls_sha1_context *ctx, const unsigned char data[64]) {
  uint32_t *const state = ctx->MBEDTLS_PRIVATE(state);
  /* The message schedule whole, as the standard writes it: computed apart
   * from the steps, it leaves their loop nothing but the step itself (a
   * 16-word ring computed within the steps took a sixth more instructions
   * and no less code). */
  uint32_t w[80];
  for (unsigned t = 0; t < 16; ++t)
    w[t] = (uint32_t)data[4 * t] << 24 | (uint32_t)data[4 * t + 1] << 16 | (uint32_t)data[4 * t + 2] << 8 |
           (uint32_t)data[4 * t + 3];
  for (unsigned t = 16; t < 80; ++t) w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (unsigned t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t next = rotate_left(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  /* The words may be a key's: HMAC hashes its padded key block. */
  mbedtls_platform_zeroize(w, sizeof w);
  return 0;
}
