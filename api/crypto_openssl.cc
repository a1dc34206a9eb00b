// The crypto seam on OpenSSL's libcrypto, through its EVP interfaces: the
// option (-DMRVN_CRYPTO=openssl) for systems that carry libcrypto anyway.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "api/crypto.h"

namespace api::crypto {

namespace {

using Cipher = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const char* cbc_cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16: return "AES-128-CBC";
    case 24: return "AES-192-CBC";
    case 32: return "AES-256-CBC";
    default: return nullptr;
  }
}

}  // namespace

// The error texts would stay on the heap for the daemon's whole life (about
// 50 KiB), and it never shows them. The tables every address update needs
// (the provider, HMAC-SHA1) are built at once, low in the heap, before
// anything the daemon allocates and frees.
void init() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  std::array<unsigned char, kSha1Size> digest{};
  hmac_sha1("", "", digest);
}

// Fetching the cipher builds about 130 KiB of tables (every cipher the
// provider offers); freed after account creation, the allocator's caches
// keep some 56 KiB of them dirty for the daemon's life. The default build's
// mbedTLS has no such tables.
bool aes_cbc(bool encipher, std::span<const unsigned char> key, const std::array<unsigned char, kAesBlock>& iv,
             std::span<const unsigned char> input, std::span<unsigned char> output) {
  const char* name = cbc_cipher_for(key.size());
  if (name == nullptr || input.size() % kAesBlock != 0 || output.size() != input.size()) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
  int written = 0, final_written = 0;
  return cipher && context &&
         EVP_CipherInit_ex2(context.get(), cipher.get(), key.data(), iv.data(), encipher ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
         EVP_CipherUpdate(context.get(), output.data(), &written, input.data(), static_cast<int>(input.size())) ==
             1 &&
         EVP_CipherFinal_ex(context.get(), output.data() + written, &final_written) == 1 &&
         static_cast<std::size_t>(written + final_written) == input.size();
}

bool hmac_sha1(std::string_view key, std::string_view message, std::array<unsigned char, kSha1Size>& digest) {
  unsigned int length = 0;
  return HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
              &length) != nullptr &&
         length == digest.size();
}

}  // namespace api::crypto
