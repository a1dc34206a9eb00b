/*
 * Decodes UTF-8 one sequence at a time, sorts code points by fixed ranges and prints numbers,
 * keeping no state; a caller steps through a text by the returned length and must move on by
 * itself when that is 0.
 */
#include "common/text.h"

#include <cstdio>

namespace common {

std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value, least;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead no well-formed text has
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    value = value << 6 | (byte(i) & 0x3f);
  }
  // The bytes e0 80 af pass the loop yet give 0x2f, below the 0x800 that three bytes must reach,
  // so this overlong form is refused; code_point stays untouched whenever 0 is returned.
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  code_point = value;
  return length;
}

bool is_unsafe_code_point(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x200e || c == 0x200f ||
         c == 0x061c || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string decimal(long long number) {
  char digits[24];  // the longest long long, its sign and the terminator
  std::snprintf(digits, sizeof digits, "%lld", number);
  return digits;
}

}  // namespace common
