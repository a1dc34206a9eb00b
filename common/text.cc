#include "common/text.h"

#include <iterator>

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
  char digits[kDecimalLimit];
  return std::string(digits, write_decimal(number, digits));
}

std::size_t write_decimal(long long number, char* out) {
  const bool negative = number < 0;
  // The magnitude in unsigned arithmetic, where the most negative number has one.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(number)
                                          : static_cast<unsigned long long>(number);
  std::size_t count = 0;
  if (negative) out[count++] = '-';
  // The digits above the lowest nine by subtracting powers of ten, those
  // nine in 32-bit arithmetic: a 64-bit division would bring the C
  // runtime's long division into the 32-bit routers' builds.
  static constexpr unsigned long long kHighPowers[] = {
      10000000000000000000ULL, 1000000000000000000ULL, 100000000000000000ULL, 10000000000000000ULL,
      1000000000000000ULL,     100000000000000ULL,     10000000000000ULL,     1000000000000ULL,
      100000000000ULL,         10000000000ULL,         1000000000ULL};
  bool leading = true;
  if (magnitude >= kHighPowers[std::size(kHighPowers) - 1]) {
    for (const unsigned long long power : kHighPowers) {
      char digit = '0';
      for (; magnitude >= power; magnitude -= power) ++digit;
      if (digit != '0') leading = false;
      if (!leading) out[count++] = digit;
    }
  }
  auto low = static_cast<unsigned int>(magnitude);  // below 10^9 now
  char tail[9];
  std::size_t start = sizeof tail;
  do {
    tail[--start] = static_cast<char>('0' + low % 10);
    low /= 10;
  } while (low != 0);
  // Beneath higher digits the nine are written whole, zeros included.
  if (!leading) while (start != 0) tail[--start] = '0';
  for (; start < sizeof tail; ++start) out[count++] = tail[start];
  return count;
}

void write_two_digits(int value, char* out) {
  const auto last = static_cast<unsigned int>(value) % 100;
  out[0] = static_cast<char>('0' + last / 10);
  out[1] = static_cast<char>('0' + last % 10);
}

}  // namespace common
