// The encodings and credentials of the provider's requests: form values
// percent-encoded, base64 both ways, HMAC-SHA1 signatures and the Basic
// credential built from them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace api {

// Percent-encodes every byte but "-", ".", digits and ASCII letters. The
// result is at most 255 characters, cut only between whole encoded bytes.
std::string escape(std::string_view text);
// The same, appended to out (a secret's escaped form then has no copy of
// its own).
void append_escaped(std::string& out, std::string_view text);

std::string base64Encode(std::string_view bytes);

// Skips every byte outside the alphabet ("=" and white space included) and
// produces at most kDecodedLimit bytes.
std::string base64Decode(std::string_view text);
inline constexpr std::size_t kDecodedLimit = 1024;

// Once at start, before any other crypto call: sets the crypto library up
// (OpenSSL's without its error texts, which the daemon never shows and which
// would otherwise stay on the heap for its whole life, about 50 KiB).
void init_crypto();

// 40 lower-case hexadecimal digits of HMAC-SHA1(key, message).
std::string hmac_sha1_hex(std::string_view key, std::string_view message);

// base64 of "user:signature", both sides cut to their 1023-character texts.
std::string basic_credential(std::string_view user, std::string_view signature);

}  // namespace api
