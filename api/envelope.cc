// The cipher envelope of account creation: AES-256-CBC under the OEM key with
// the per-cycle vector, without padding (the final block is zero-filled).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "api/api.h"

namespace api {

std::array<unsigned char, 16> request_iv{};

namespace {

constexpr char kIvAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kIvAlphabetSize = 62;
// Bytes at or above this value would favour the first letters; they are redrawn.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kIvAlphabetSize;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kWorkArea = 1024;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* cipher_for(int key_bits) {
  switch (key_bits) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

}  // namespace

void MorvaneDdns_RandomIV() {
  std::size_t filled = 0;
  while (filled < request_iv.size()) {
    unsigned char draw[32];
    if (RAND_bytes(draw, sizeof draw) != 1) continue;  // the generator reseeds itself; try again
    for (unsigned char byte : draw) {
      if (byte >= kUnbiasedLimit) continue;
      request_iv[filled++] = static_cast<unsigned char>(kIvAlphabet[byte % kIvAlphabetSize]);
      if (filled == request_iv.size()) break;
    }
  }
}

std::string MorvaneDdns_AesEncrypt(int key_bits, std::string_view input, int direction) {
  const EVP_CIPHER* cipher = cipher_for(key_bits);
  if (cipher == nullptr) return "";
  const bool encipher = direction == 1;
  const std::size_t length = std::min(input.size(), kWorkArea);
  // A partial final block is zero-filled before it is enciphered.
  const std::size_t blocks = encipher ? (length + kBlock - 1) / kBlock : length / kBlock;
  unsigned char work[kWorkArea] = {};
  std::memcpy(work, input.data(), blocks * kBlock < length ? blocks * kBlock : length);

  std::array<unsigned char, 16> iv = request_iv;  // request_iv itself stays as it is
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  unsigned char out[kWorkArea] = {};
  int written = 0;
  if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, settings.oem_key.data(), iv.data(),
                                    encipher ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), out, &written, work, static_cast<int>(blocks * kBlock)) != 1)
    return "";
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(written));
}

}  // namespace api
