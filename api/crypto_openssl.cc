// The crypto seam on OpenSSL's libcrypto, through its EVP interfaces.
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "api/crypto.h"

namespace api::crypto {

namespace {

using LibraryContext = std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)>;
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
// (the provider, HMAC-SHA1) are built at once, low in the heap: what account
// creation builds and frees later then lies above them and can be given back.
void init() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  std::array<unsigned char, kSha1Size> digest{};
  hmac_sha1("", "", digest);
}

// The cipher serves account creation only, a few times in a router's life.
// It runs in a library context of its own, freed afterwards together with
// the tables that fetching the cipher builds (about 130 KiB that would
// otherwise stay for the daemon's whole life), and the freed heap is given
// back to the system.
bool aes_cbc(bool encipher, std::span<const unsigned char> key, const std::array<unsigned char, kAesBlock>& iv,
             std::span<const unsigned char> input, std::span<unsigned char> output) {
  const char* name = cbc_cipher_for(key.size());
  if (name == nullptr || input.size() % kAesBlock != 0 || output.size() != input.size()) return false;
  bool done = false;
  {
    LibraryContext library(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    Cipher cipher(library ? EVP_CIPHER_fetch(library.get(), name, nullptr) : nullptr, EVP_CIPHER_free);
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, final_written = 0;
    done = cipher && context &&
           EVP_CipherInit_ex2(context.get(), cipher.get(), key.data(), iv.data(), encipher ? 1 : 0, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_CipherUpdate(context.get(), output.data(), &written, input.data(), static_cast<int>(input.size())) ==
               1 &&
           EVP_CipherFinal_ex(context.get(), output.data() + written, &final_written) == 1 &&
           static_cast<std::size_t>(written + final_written) == input.size();
  }
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  return done;
}

bool hmac_sha1(std::string_view key, std::string_view message, std::array<unsigned char, kSha1Size>& digest) {
  unsigned int length = 0;
  return HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
              &length) != nullptr &&
         length == digest.size();
}

}  // namespace api::crypto
