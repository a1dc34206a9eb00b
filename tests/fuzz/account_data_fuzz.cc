// The data text of an account-creation success: base64, deciphered, and the
// identity object read from it. The first byte picks the shape: even, the
// rest is the data text as it comes; odd, the rest is a deciphered answer,
// enciphered and encoded here so that the identity reading gets real input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/encoding.h"
#include "api/envelope.h"
#include "api/requests.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (api::base64Decode(rest).size() > api::kDecodedLimit) __builtin_trap();
  std::string text = rest;
  if (data[0] & 1) {
    if (rest.size() > 1008) return 0;  // what one data text can carry
    text = api::base64Encode(api::MorvaneDdns_AesEncrypt(256, rest, 1));
  }
  std::string id, key;
  if (api::read_account_data(text, id, key) && (id.empty() || key.empty() || id.size() > 127 || key.size() > 63))
    __builtin_trap();
  return 0;
}
