// The client registration record: reads that fail safe and writes that happen
// only when something changed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/log.h"
#include "store/objects.h"
#include "tests/support.h"
#include "store/registration.h"

namespace {

using testsupport::TempDir;

// Each test gets its own temporary store, named to the code under test through DORVIX_STORE. The
// fixture puts no registration record in it, so a test that needs one stores it first.
class Record : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DORVIX_STORE", store_.path().c_str(), 1); }
  ino_t inode() {
    // Zeroed because the result of stat is not checked: a missing record reads as inode 0.
    struct stat info{};
    ::stat((store_ / "DDNSMorvaneRegisterD").c_str(), &info);
    return info.st_ino;  // every write renames a new file into place
  }
  TempDir store_;
};

TEST_F(Record, GetCopiesIdKeyAndFlagAndNeverPrintsTheKey) {
  testsupport::store_registration("cid-7", "secret-key", 1);
  common::debugFlag = 1;
  testing::internal::CaptureStdout();
  // A value the call never gives, so the check below fails if the flag is left unset.
  int should_exist = -1;
  std::string id, key;
  EXPECT_EQ(store::MorvaneDdns_GetClientInfo(should_exist, id, key), 0);
  const std::string trace = testing::internal::GetCapturedStdout();
  // The flag is global to the process; left on, it would add trace output to later tests.
  common::debugFlag = 0;
  EXPECT_EQ(id, "cid-7");
  EXPECT_EQ(key, "secret-key");
  EXPECT_EQ(should_exist, 1);
  EXPECT_EQ(trace.rfind("MorvaneDdns_GetClientInfo ", 0), 0u) << trace;
  EXPECT_NE(trace.find("cid-7"), std::string::npos);
  EXPECT_EQ(trace.find("secret-key"), std::string::npos);
}

// The flag is the low byte of a native 32-bit integer, on either byte order.
TEST_F(Record, ShouldExistIsTheLowByteOfTheNativeInteger) {
  // 256 is 0x100 and 257 is 0x101, so their low bytes are 0 and 1. 0x01000000 has its only set bit
  // in the highest byte, so it would read as 1 if the byte were taken from the wrong end.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {256, 0}, {257, 1}, {0x01000000, 0}};
  for (const auto& [stored, read] : cases) {
    testsupport::store_registration("cid", "key", stored);
    int should_exist = -1;
    std::string id, key;
    ASSERT_EQ(store::MorvaneDdns_GetClientInfo(should_exist, id, key), 0);
    EXPECT_EQ(should_exist, read) << stored;
  }
}

TEST_F(Record, ReadFailureGivesEmptyTextsAndShouldExistOne) {
  int should_exist = 0;
  // Everything starts with the opposite of what is expected, the flag at 0 and the texts filled,
  // so the failed read must set all three itself.
  std::string id = "x", key = "y";
  EXPECT_EQ(store::MorvaneDdns_GetClientInfo(should_exist, id, key), 1);
  EXPECT_EQ(id, "");
  EXPECT_EQ(key, "");
  EXPECT_EQ(should_exist, 1);
  // Nothing is written when the current record cannot be read.
  EXPECT_EQ(store::MorvaneDdns_SetClientInfo(1, "cid", "key"), 1);
  EXPECT_FALSE(testsupport::exists(store_ / "DDNSMorvaneRegisterD"));
}

TEST_F(Record, WritesOnlyWhatChanged) {
  testsupport::store_registration("cid-1", "key-1", 0);
  // The old file keeps its inode until the new one replaces it, so a rewrite cannot show the same
  // number.
  const ino_t first = inode();
  common::debugFlag = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(store::MorvaneDdns_SetClientInfo(0, "cid-1", "key-1"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no write, no debug line
  EXPECT_EQ(inode(), first);

  testing::internal::CaptureStdout();
  EXPECT_EQ(store::MorvaneDdns_SetClientInfo(1, "cid-1", "key-1"), 0);  // only the flag differs
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MorvaneDdns_SetClientInfo 1 \n");
  common::debugFlag = 0;
  EXPECT_NE(inode(), first);

  int should_exist = 0;
  std::string id, key;
  store::MorvaneDdns_GetClientInfo(should_exist, id, key);
  EXPECT_EQ(should_exist, 1);
  EXPECT_EQ(store::MorvaneDdns_SetClientInfo(0, "", ""), 0);
  store::MorvaneDdns_GetClientInfo(should_exist, id, key);
  EXPECT_EQ(id + key, "");
  // A failed read also gives empty texts, but with the flag at 1; the 0 here shows that the
  // emptied record was really read.
  EXPECT_EQ(should_exist, 0);
}

TEST_F(Record, RefusesTextsTooLongForTheRecord) {
  testsupport::store_registration("cid-1", "key-1", 1);
  // Each call has one text too long and one short, so either limit must refuse the write by
  // itself.
  EXPECT_EQ(store::MorvaneDdns_SetClientInfo(1, std::string(128, 'i'), "k"), 1);
  EXPECT_EQ(store::MorvaneDdns_SetClientInfo(1, "i", std::string(64, 'k')), 1);
  int should_exist = 0;
  std::string id, key;
  store::MorvaneDdns_GetClientInfo(should_exist, id, key);
  EXPECT_EQ(id, "cid-1");
}

TEST_F(Record, DeviceIdentityAndItsFallbacks) {
  EXPECT_EQ(store::read_serial_number(), "SN12345678");
  EXPECT_EQ(store::read_firmware_version(), "");
  const std::string mac = store::MorvaneDdns_GetWanMac();
  ASSERT_EQ(mac.size(), 17u);
  // Six pairs of digits and five colons make 17 characters, with the colons at indexes 2, 5, 8, 11
  // and 14.
  for (std::size_t i = 0; i < mac.size(); ++i)
    EXPECT_TRUE(i % 3 == 2 ? mac[i] == ':' : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0) << mac;
  // Compared with its own upper-case form, so the letter case is checked without fixing the
  // address.
  EXPECT_EQ(mac, [&] {
    std::string upper = mac;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
}

// The one reader and writer of the record's bytes, which the daemon and
// dorvixctl share: the flag in native byte order, texts up to their limits.
TEST(ClientRecordBytes, DecodeAndEncodeAgreeOnEitherByteOrder) {
  for (const int flag : {0, 1}) {
    unsigned char object[store::kRegisterSize];
    ASSERT_TRUE(store::encode_client_record({flag, "cid-3", "key-3"}, object));
    std::int32_t native;
    // Copied out because the byte array need not be aligned for a 32-bit integer.
    std::memcpy(&native, object + store::kRegisterShouldExistOffset, sizeof native);
    EXPECT_EQ(native, flag);
    const store::ClientRecord record = store::decode_client_record(object);
    EXPECT_EQ(record.should_exist, flag);
    EXPECT_EQ(record.id, "cid-3");
    EXPECT_EQ(record.key, "key-3");
  }
  // Texts that fill their fields are cut to what the daemon uses.
  unsigned char full[store::kRegisterSize];
  // No terminator anywhere, so only the limits can end the texts.
  std::memset(full, 'x', sizeof full);
  const store::ClientRecord cut = store::decode_client_record(full);
  EXPECT_EQ(cut.id, std::string(store::kClientIdLimit, 'x'));
  EXPECT_EQ(cut.key, std::string(store::kClientKeyLimit, 'x'));
  // All the flag's bytes are the same here, so its low byte is 'x' on either byte order.
  EXPECT_EQ(cut.should_exist, 'x');
  // One character over the limit, with the other text empty; only the refusal is checked, not what
  // the buffer holds afterwards.
  EXPECT_FALSE(store::encode_client_record({0, std::string(store::kClientIdLimit + 1, 'i'), ""}, full));
  EXPECT_FALSE(store::encode_client_record({0, "", std::string(store::kClientKeyLimit + 1, 'k')}, full));
}

}  // namespace
