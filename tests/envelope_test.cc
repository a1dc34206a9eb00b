// The cipher envelope: AES-256-CBC against NIST SP 800-38A, cross-checked
// with the openssl command, and the per-cycle vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <set>
#include <string>

#include "api/envelope.h"
#include "settings/settings.h"
#include "tests/support.h"

namespace {

using testsupport::TempDir;

void use_key_and_vector(const std::string& key, const std::string& iv) {
  std::copy(key.begin(), key.end(), settings::current.oem_key.begin());
  std::copy(iv.begin(), iv.end(), api::request_iv.begin());
}

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt) and F.2.6 (Decrypt).
TEST(Envelope, NistSp80038aCbcAes256) {
  use_key_and_vector(testsupport::from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
                     testsupport::from_hex("000102030405060708090a0b0c0d0e0f"));
  const std::string plain = testsupport::from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
  EXPECT_EQ(testsupport::to_hex(api::MorvaneDdns_AesEncrypt(256, plain, 1)), cipher);
  EXPECT_EQ(api::MorvaneDdns_AesEncrypt(256, testsupport::from_hex(cipher), 0), plain);
  EXPECT_EQ(testsupport::to_hex(std::string(api::request_iv.begin(), api::request_iv.end())), "000102030405060708090a0b0c0d0e0f");
}

// NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128): the key bits choose the
// key's length, taken from the start of the OEM key.
TEST(Envelope, NistSp80038aCbcAes128) {
  use_key_and_vector(testsupport::from_hex("2b7e151628aed2a6abf7158809cf4f3c") + std::string(16, '\x55'),
                     testsupport::from_hex("000102030405060708090a0b0c0d0e0f"));
  const std::string plain = testsupport::from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  EXPECT_EQ(testsupport::to_hex(api::MorvaneDdns_AesEncrypt(128, plain, 1)), cipher);
  EXPECT_EQ(api::MorvaneDdns_AesEncrypt(128, testsupport::from_hex(cipher), 0), plain);
  EXPECT_EQ(api::MorvaneDdns_AesEncrypt(100, plain, 1), "");  // no such key size
}

// Every length keeps the whole form: the final partial block is zero-filled
// and sent too. The openssl command over the zero-filled text agrees, and
// what it enciphers deciphers back here.
TEST(Envelope, AgreesWithOpensslCommandForEveryTailLength) {
  const std::string key = testsupport::from_hex(testsupport::kTestOemKeyHex);
  use_key_and_vector(key, "AbCdEfGhIjKlMnOp");
  TempDir dir;
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 181u, 1000u}) {
    std::string form;
    for (std::size_t i = 0; i < length; ++i) form += static_cast<char>('a' + i % 26);
    const std::string cipher = api::MorvaneDdns_AesEncrypt(256, form, 1);
    ASSERT_EQ(cipher.size(), (length + 15) / 16 * 16) << length;
    std::string padded = form;
    padded.resize(cipher.size(), '\0');
    testsupport::write_file(dir / "plain", padded);
    auto result = testsupport::run({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", testsupport::kTestOemKeyHex,
                                    "-iv", testsupport::to_hex("AbCdEfGhIjKlMnOp"), "-in", dir / "plain", "-out", dir / "cipher"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string theirs = testsupport::read_file(dir / "cipher");
    EXPECT_EQ(testsupport::to_hex(theirs), testsupport::to_hex(cipher)) << length;
    EXPECT_EQ(testsupport::to_hex(api::MorvaneDdns_AesEncrypt(256, theirs, 0)), testsupport::to_hex(padded)) << length;
  }
}

// The receiver deciphers vector + cipher text whole and skips 16 bytes.
TEST(Envelope, VectorPlusCipherTextDeciphersAfterTheFirstBlock) {
  use_key_and_vector(testsupport::from_hex(testsupport::kTestOemKeyHex), "0123456789ABCDEF");
  const std::string plain = "provider=MORVANE&should_exist=0&";  // 32 bytes
  const std::string envelope =
      std::string(api::request_iv.begin(), api::request_iv.end()) + api::MorvaneDdns_AesEncrypt(256, plain, 1);
  const std::string deciphered = api::MorvaneDdns_AesEncrypt(256, envelope, 0);
  ASSERT_EQ(deciphered.size(), 48u);
  EXPECT_EQ(deciphered.substr(16), plain);
  // Deciphering hands back whole blocks only.
  EXPECT_EQ(api::MorvaneDdns_AesEncrypt(256, envelope.substr(0, 40), 0).size(), 32u);
}

TEST(Envelope, RandomVectorsAreFreshLettersAndDigits) {
  std::set<char> seen;
  std::set<std::string> vectors;
  for (int i = 0; i < 2000; ++i) {
    api::MorvaneDdns_RandomIV();
    std::string vector(api::request_iv.begin(), api::request_iv.end());
    for (char c : vector) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << vector;
      seen.insert(c);
    }
    vectors.insert(vector);
  }
  EXPECT_EQ(vectors.size(), 2000u);
  EXPECT_EQ(seen.size(), 62u);  // every letter of the alphabet is drawn
}

}  // namespace
