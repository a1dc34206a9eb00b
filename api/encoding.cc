// Percent-encoding of form values, base64 both ways, and the HMAC-SHA1
// signatures and Basic credentials that authenticate every request.
#include <array>

#include "api/crypto.h"
#include "api/encoding.h"

namespace api {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::size_t kEscapedLimit = 255;
constexpr std::size_t kCredentialTextLimit = 1023;

bool is_unreserved(unsigned char c) {
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The value 0..63 of an alphabet character; -1 for every other byte, which
// is skipped. Worked out rather than looked up in a 256-byte table.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : c == '/' ? 63 : -1;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t length = 0;
  for (unsigned char c : text) {
    const std::size_t width = is_unreserved(c) ? 1 : 3;
    if (length + width > kEscapedLimit) break;
    length += width;
    if (width == 1) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0x0f];
    }
  }
}

std::string escape(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Sized once and filled in place: four characters for every three bytes
  // begun, the last group padded with "=".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* at = out.data();
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    at[0] = kAlphabet[v >> 18];
    at[1] = kAlphabet[(v >> 12) & 63];
    if (left > 1) at[2] = kAlphabet[(v >> 6) & 63];
    if (left > 2) at[3] = kAlphabet[v & 63];
    at += 4;
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  std::string out;
  int phase = 0;
  unsigned previous = 0;
  for (unsigned char c : text) {
    const int value = base64_value(c);
    if (value < 0) continue;
    const unsigned v = static_cast<unsigned>(value);
    int byte = -1;
    switch (phase) {
      case 1: byte = ((previous << 2) | (v >> 4)) & 0xff; break;
      case 2: byte = ((previous << 4) | (v >> 2)) & 0xff; break;
      case 3: byte = ((previous << 6) | v) & 0xff; break;
      default: break;
    }
    // Values past the cap are still consumed, without output.
    if (byte >= 0 && out.size() < kDecodedLimit) out += static_cast<char>(byte);
    previous = v;
    phase = (phase + 1) % 4;
  }
  return out;
}

void init_crypto() { crypto::init(); }

std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, crypto::kSha1Size> digest{};
  // A failing library gives no signature at all; the provider then refuses
  // the request instead of the daemon sending a made-up one.
  if (!crypto::hmac_sha1(key, message, digest)) return "";
  constexpr char kHexLower[] = "0123456789abcdef";
  std::array<char, 2 * crypto::kSha1Size> hex;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHexLower[digest[i] >> 4];
    hex[2 * i + 1] = kHexLower[digest[i] & 0x0f];
  }
  return std::string(hex.data(), hex.size());
}

std::string basic_credential(std::string_view user, std::string_view signature) {
  std::string joined(user);
  joined.append(":").append(signature);
  if (joined.size() > kCredentialTextLimit) joined.resize(kCredentialTextLimit);
  std::string encoded = base64Encode(joined);
  if (encoded.size() > kCredentialTextLimit) encoded.resize(kCredentialTextLimit);
  return encoded;
}

}  // namespace api
