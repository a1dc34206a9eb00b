// Percent-encoding, base64 and HMAC-SHA1 against published vectors and the
// client's own decoding rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "api/encoding.h"
#include "tests/support.h"

namespace {

// The value is taken as an unsigned char so that the tables can write bytes of 128 or more, such
// as 0xaa, without a cast at each use.
std::string bytes(std::size_t count, unsigned char value) { return std::string(count, static_cast<char>(value)); }

// RFC 2202, section 3: the seven HMAC-SHA1 test cases.
TEST(Hmac, Rfc2202Vectors) {
  struct Case {
    std::string key, data, digest;
  };
  // The digests are compared as text, so hmac_sha1_hex must return lower-case hex digits.
  const Case cases[] = {
      {bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {bytes(20, 0xaa), bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {testsupport::from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::hmac_sha1_hex(c.key, c.data), c.digest) << c.data;
}

// The openssl command signs the same way, with keys shorter than, as long
// as and longer than SHA-1's 64-byte block (a long key is hashed first), and
// messages of none, one and several blocks.
TEST(Hmac, AgreesWithOpensslCommand) {
  testsupport::TempDir dir;
  for (std::size_t key_length : {1u, 20u, 63u, 64u, 65u, 131u}) {
    for (std::size_t message_length : {0u, 3u, 64u, 300u}) {
      std::string key, message;
      // Both patterns wrap modulo 256 and reach bytes of 128 or more. The 300-byte message also
      // holds a zero byte, at i = 225 (225 * 91 + 5 = 20480 = 80 * 256), so code that stopped at a
      // NUL would sign only part of it.
      for (std::size_t i = 0; i < key_length; ++i) key += static_cast<char>(i * 37 + 11);
      for (std::size_t i = 0; i < message_length; ++i) message += static_cast<char>(i * 91 + 5);
      testsupport::write_file(dir / "message", message);
      // The key goes over as hex and the message through a file, because raw bytes, a zero above
      // all, do not survive as command arguments. With -r the digest comes first on the output
      // line, so its first 40 characters are the 20 bytes of SHA-1 in hex.
      const auto result = testsupport::run({"openssl", "dgst", "-sha1", "-r", "-mac", "HMAC", "-macopt",
                                            "hexkey:" + testsupport::to_hex(key), dir / "message"});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(api::hmac_sha1_hex(key, message), result.out.substr(0, 40))
          << "key " << key_length << ", message " << message_length;
    }
  }
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648VectorsBothWays) {
  // The lengths run through each remainder modulo 3: one byte left over gives two "=", two give
  // one, none gives no padding.
  const std::pair<std::string, std::string> cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},     {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(api::base64Encode(plain), encoded);
    EXPECT_EQ(api::base64Decode(encoded), plain);
  }
}

TEST(Base64, DecodeSkipsBytesOutsideTheAlphabet) {
  // An "=" is skipped like any foreign byte and does not end the text. "Zg" carries 12 bits: one
  // whole byte, with the last 4 bits dropped. The literal with \xc3\xa9 is split because a hex
  // escape takes in every hex digit after it, and the "9" would join it.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},     // line breaks
      {"Zm 9v=Ym=Fy", "foobar"},      // spaces and "=" anywhere
      {"Zm\xc3\xa9" "9v", "foo"},     // bytes of 128 or more
      {"Zg", "f"},                    // missing padding
      {"=====", ""},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(api::base64Decode(text), plain) << text;
}

// The bound falls inside a group of four characters: 341 groups give 1023 bytes, and the next may
// add just one of its three.
TEST(Base64, DecodeStopsProducingAt1024Bytes) {
  std::string plain;
  for (int i = 0; i < 1500; ++i) plain += static_cast<char>(i * 7);
  const std::string decoded = api::base64Decode(api::base64Encode(plain));
  ASSERT_EQ(decoded.size(), 1024u);
  EXPECT_EQ(decoded, plain.substr(0, 1024));
}

TEST(Escape, EncodesEverythingButLettersDigitsDashAndDot) {
  // Hex digits come out in upper case, and "_" and "~" are encoded although RFC 3986 leaves them
  // unreserved. A signature or request built on this text depends on the exact form.
  const std::pair<std::string, std::string> cases[] = {
      {" ", "%20"},   {":", "%3A"},      {"_", "%5F"},  {"~", "%7E"},   {"\xe9", "%E9"},
      {"&", "%26"},   {"=", "%3D"},      {"", ""},      {"aZ09-.", "aZ09-."},
      {"AA:BB:CC:DD:EE:FF", "AA%3ABB%3ACC%3ADD%3AEE%3AFF"}, {"p&w=1", "p%26w%3D1"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(api::escape(text), escaped) << text;
}

TEST(Escape, CutsAt255CharactersBetweenWholeEncodedBytes) {
  EXPECT_EQ(api::escape(std::string(100, ' ')).size(), 255u);  // 85 whole "%20"
  // The encoded space would bring the length to 254 + 3 = 257, so it is left out whole and the
  // result stays one short of the limit.
  EXPECT_EQ(api::escape(std::string(254, 'a') + " "), std::string(254, 'a'));
  EXPECT_EQ(api::escape(std::string(300, 'a')).size(), 255u);
}

TEST(Credential, IsBase64OfUserColonSignature) {
  const std::string signature = api::hmac_sha1_hex("client-key", "ip=");
  EXPECT_EQ(api::basic_credential("cid-1", signature), api::base64Encode("cid-1:" + signature));
  // The decoded text is 7 + 1 + 40 = 48 bytes, well within base64Decode's 1024-byte bound, so the
  // round trip loses nothing.
  EXPECT_EQ(api::base64Decode(api::basic_credential("MORVANE", signature)), "MORVANE:" + signature);
  // The same identity signs the same body the same way every time.
  EXPECT_EQ(api::basic_credential("cid-1", api::hmac_sha1_hex("client-key", "ip=")),
            api::basic_credential("cid-1", signature));
}

}  // namespace
