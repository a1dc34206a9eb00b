// The cipher envelope of account creation: AES-CBC under the OEM key with a
// vector made afresh for every update cycle.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace api {

// 16 letters and digits, made afresh at the start of every update cycle.
extern std::array<unsigned char, 16> request_iv;

void MorvaneDdns_RandomIV();

// AES-CBC with the OEM key and a copy of request_iv; direction 1 enciphers,
// any other value deciphers. At most 1024 input bytes are taken. Enciphering
// zero-fills the final partial block and hands back every block, so nothing
// of the input is lost; deciphering hands back the whole blocks only.
std::string MorvaneDdns_AesEncrypt(int key_bits, std::string_view input, int direction);

}  // namespace api
