// The crypto seam on mbedTLS's libmbedcrypto, small enough to link into the
// router build. HMAC is built here on the library's SHA-1 (RFC 2104): its
// generic message-digest layer would link every digest the library has.
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/version.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "api/crypto.h"

// mbedTLS 3 dropped the "_ret" suffix the 2.x series uses.
#if MBEDTLS_VERSION_MAJOR >= 3
#define MRVN_SHA1(step) mbedtls_sha1_##step
#else
#define MRVN_SHA1(step) mbedtls_sha1_##step##_ret
#endif

namespace api::crypto {

namespace {

constexpr std::size_t kSha1Block = 64;

// Owners of the library's contexts; freeing wipes the key schedule or the
// hash state.
class AesContext {
 public:
  AesContext() { mbedtls_aes_init(&context_); }
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;
  ~AesContext() { mbedtls_aes_free(&context_); }
  mbedtls_aes_context* get() { return &context_; }

 private:
  mbedtls_aes_context context_;
};

class Sha1Context {
 public:
  Sha1Context() { mbedtls_sha1_init(&context_); }
  Sha1Context(const Sha1Context&) = delete;
  Sha1Context& operator=(const Sha1Context&) = delete;
  ~Sha1Context() { mbedtls_sha1_free(&context_); }
  mbedtls_sha1_context* get() { return &context_; }

 private:
  mbedtls_sha1_context context_;
};

// SHA-1 over the concatenation of two pieces.
bool sha1(std::span<const unsigned char> first, std::span<const unsigned char> second,
          std::array<unsigned char, kSha1Size>& digest) {
  Sha1Context context;
  return MRVN_SHA1(starts)(context.get()) == 0 &&
         MRVN_SHA1(update)(context.get(), first.data(), first.size()) == 0 &&
         MRVN_SHA1(update)(context.get(), second.data(), second.size()) == 0 &&
         MRVN_SHA1(finish)(context.get(), digest.data()) == 0;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

void init() {}

bool aes_cbc(bool encipher, std::span<const unsigned char> key, const std::array<unsigned char, kAesBlock>& iv,
             std::span<const unsigned char> input, std::span<unsigned char> output) {
  if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || input.size() % kAesBlock != 0 ||
      output.size() != input.size())
    return false;
  AesContext context;
  const auto key_bits = static_cast<unsigned int>(key.size() * 8);
  if ((encipher ? mbedtls_aes_setkey_enc(context.get(), key.data(), key_bits)
                : mbedtls_aes_setkey_dec(context.get(), key.data(), key_bits)) != 0)
    return false;
  std::array<unsigned char, kAesBlock> chain = iv;  // the library advances the vector it is given
  return mbedtls_aes_crypt_cbc(context.get(), encipher ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, input.size(),
                               chain.data(), input.data(), output.data()) == 0;
}

// HMAC(K, m) = H((K0 ^ opad) || H((K0 ^ ipad) || m)), where K0 is the key,
// or its digest when longer than a block, zero-filled to a block.
bool hmac_sha1(std::string_view key, std::string_view message, std::array<unsigned char, kSha1Size>& digest) {
  std::array<unsigned char, kSha1Block> block{};
  bool ok = true;
  if (key.size() > kSha1Block) {
    std::array<unsigned char, kSha1Size> hashed{};
    ok = sha1(bytes_of(key), {}, hashed);
    std::copy(hashed.begin(), hashed.end(), block.begin());
    mbedtls_platform_zeroize(hashed.data(), hashed.size());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<unsigned char, kSha1Block> pad{};
  std::array<unsigned char, kSha1Size> inner{};
  for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x36;
  ok = ok && sha1(pad, bytes_of(message), inner);
  for (std::size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x5c;
  ok = ok && sha1(pad, inner, digest);
  // The pads and the key block are the key in all but name.
  mbedtls_platform_zeroize(block.data(), block.size());
  mbedtls_platform_zeroize(pad.data(), pad.size());
  mbedtls_platform_zeroize(inner.data(), inner.size());
  return ok;
}

}  // namespace api::crypto
