// Outside text as it may be shown: the code points that a terminal, a log
// viewer or a web page would take as a control or as a reordering of what
// follows, found in UTF-8. One definition for the daemon, which replaces
// them, and for dorvixctl, which escapes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The length of the well-formed UTF-8 sequence at the start of text (1 to
// 4), its code point in code_point; 0 when the first byte begins none (a
// stray continuation byte such as a raw 0x9b, an overlong form, a
// surrogate, a sequence cut short, or beyond U+10FFFF).
std::size_t utf8_sequence(std::string_view text, char32_t& code_point);

// True for a code point that is a control or changes how the text around
// it reads: C0, DEL, C1 (U+0080 to U+009F), the line and paragraph
// separators U+2028 and U+2029, and the bidirectional controls (U+200E,
// U+200F, U+061C, U+202A to U+202E, U+2066 to U+2069). With U+202E
// "Account OK created" can be what a text that says otherwise shows.
bool is_unsafe_code_point(char32_t code_point);

// A number in decimal, as std::to_string gives it, from one function out of
// line (doc/building.md, "Size").
std::string decimal(long long number);

// The most characters a long long takes in decimal: a sign and 19 digits.
inline constexpr std::size_t kDecimalLimit = 20;

// Writes number in decimal to out, which has room for kDecimalLimit
// characters; the count written, no terminator. Written out, not by
// snprintf, whose machinery costs thousands of instructions a call.
std::size_t write_decimal(long long number, char* out);

// Writes the two last digits of value, 0 to 99 as a broken-down time's
// fields are, to out.
void write_two_digits(int value, char* out);

}  // namespace common
