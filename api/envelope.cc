// The cipher envelope of account creation: AES-256-CBC under the OEM key with
// the per-cycle vector, without padding (the final block is zero-filled).
#include <algorithm>
#include <cstring>
#include <span>

#include "api/crypto.h"
#include "api/envelope.h"
#include "common/log.h"
#include "common/secret.h"
#include "settings/settings.h"

namespace api {

std::array<unsigned char, 16> request_iv{};

namespace {

constexpr char kIvAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kIvAlphabetSize = 62;
// Bytes at or above this value would favour the first letters; they are redrawn.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kIvAlphabetSize;
constexpr std::size_t kBlock = crypto::kAesBlock;
constexpr std::size_t kWorkArea = 1024;

}  // namespace

void MorvaneDdns_RandomIV() {
  std::size_t filled = 0;
  while (filled < request_iv.size()) {
    std::array<unsigned char, 32> draw{};
    // The kernel's source waits until seeded rather than fail, so a failure
    // means the system has no random source at all. A guessable vector would
    // send the account password under it: stop, and let the supervisor see.
    if (!crypto::random_bytes(draw)) common::fatal("getrandom");
    for (unsigned char byte : draw) {
      if (byte >= kUnbiasedLimit) continue;
      request_iv[filled++] = static_cast<unsigned char>(kIvAlphabet[byte % kIvAlphabetSize]);
      if (filled == request_iv.size()) break;
    }
  }
}

std::string MorvaneDdns_AesEncrypt(int key_bits, std::string_view input, int direction) {
  if (key_bits != 128 && key_bits != 192 && key_bits != 256) return "";
  const bool encipher = direction == 1;
  const std::size_t length = std::min(input.size(), kWorkArea);
  // A partial final block is zero-filled before it is enciphered.
  const std::size_t blocks = encipher ? (length + kBlock - 1) / kBlock : length / kBlock;
  std::array<unsigned char, kWorkArea> work{};
  std::memcpy(work.data(), input.data(), std::min(blocks * kBlock, length));

  std::array<unsigned char, kWorkArea> out{};
  const std::span key(settings::current.oem_key.data(), static_cast<std::size_t>(key_bits) / 8);
  // request_iv itself stays as it is: the seam works on its own copy.
  const bool done = crypto::aes_cbc(encipher, key, request_iv, std::span(work).first(blocks * kBlock),
                                    std::span(out).first(blocks * kBlock));
  std::string result = done ? std::string(reinterpret_cast<const char*>(out.data()), blocks * kBlock) : "";
  // The work areas hold the form with the password, or the deciphered
  // client key: wiped on either outcome.
  common::wipe(work.data(), work.size());
  common::wipe(out.data(), out.size());
  return result;
}

}  // namespace api
