// The crypto primitives the provider's API needs, behind one seam so the
// daemon can be built with mbedTLS (the default, shared; the router build,
// linked in) or with OpenSSL's libcrypto. Random bytes come from the kernel
// in both.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace api::crypto {

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kSha1Size = 20;

// Once at start, before any other call: sets the library up for the
// daemon's whole life (OpenSSL without its error texts; mbedTLS needs none).
void init();

// AES in CBC mode without padding, the key's length (16, 24 or 32 bytes)
// choosing AES-128, -192 or -256. Input and output are whole blocks of the
// same length; iv is a copy the caller keeps unchanged. False when the sizes
// do not fit or the library fails, with output left unspecified.
bool aes_cbc(bool encipher, std::span<const unsigned char> key, const std::array<unsigned char, kAesBlock>& iv,
             std::span<const unsigned char> input, std::span<unsigned char> output);

// HMAC-SHA1 of message under key; false when the library fails.
bool hmac_sha1(std::string_view key, std::string_view message, std::array<unsigned char, kSha1Size>& digest);

// Fills out from the kernel's random source (getrandom(2), /dev/urandom on
// kernels without it). Waits until the source is seeded; false when no
// source answers.
bool random_bytes(std::span<unsigned char> out);

}  // namespace api::crypto
