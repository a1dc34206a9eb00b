#include "store/registration.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "store/dorvix.h"
#include "store/objects.h"

namespace store {

namespace {

constexpr const char* kFallbackSerial = "SN12345678";
constexpr const char* kFallbackMac = "00:00:00:00:00:01";
constexpr std::size_t kSerialLimit = 63;
constexpr std::size_t kMacLength = 17;

// The flag is a native 32-bit integer; its low byte is the value on any
// byte order (on a big-endian router byte 260 is its high byte).
std::int32_t stored_flag(const void* object) {
  std::int32_t flag;
  // Copied bytewise because a void pointer promises no alignment for a 32-bit read.
  std::memcpy(&flag, static_cast<const unsigned char*>(object) + kRegisterShouldExistOffset, sizeof flag);
  return flag;
}

// The record's bytes from its fields, for a record and for the daemon's
// own id and key, which then need no copy.
bool encode_fields(int should_exist, std::string_view id, std::string_view key, void* object) {
  // These limits are tighter than the fields (127 against 129 bytes, 63 against 131), so a text of
  // permitted length leaves room for its terminator.
  if (id.size() > kClientIdLimit || key.size() > kClientKeyLimit) return false;
  std::memset(object, 0, kRegisterSize);
  write_text(object, kRegisterIdOffset, kRegisterIdSize, id);
  write_text(object, kRegisterKeyOffset, kRegisterKeySize, key);
  const std::int32_t flag = should_exist;
  std::memcpy(static_cast<unsigned char*>(object) + kRegisterShouldExistOffset, &flag, sizeof flag);
  return true;
}

}  // namespace

ClientRecord decode_client_record(const void* object) {
  ClientRecord record;
  record.id = read_text(object, kRegisterIdOffset, kRegisterIdSize, kClientIdLimit);
  record.key = read_text(object, kRegisterKeyOffset, kRegisterKeySize, kClientKeyLimit);
  // Only the low byte counts: a stored 0x101 reads as 1, and -1 reads as 255.
  record.should_exist = stored_flag(object) & 0xff;
  return record;
}

bool encode_client_record(const ClientRecord& record, void* object) {
  return encode_fields(record.should_exist, record.id, record.key, object);
}

std::optional<ClientRecord> load_client_record() {
  HeldRegistration object;
  if (DorvixGetObj_DDNSMorvaneRegisterD(object.out()) != 1) return std::nullopt;
  return decode_client_record(object.get());
}

int MorvaneDdns_GetClientInfo(int& should_exist, std::string& id, std::string& key) {
  HeldRegistration object;
  if (DorvixGetObj_DDNSMorvaneRegisterD(object.out()) != 1) {
    id.clear();
    key.clear();
    should_exist = 1;
    return 1;
  }
  ClientRecord record = decode_client_record(object.get());
  // The record holds its own copies, so the object can go back before the trace is written.
  object.reset();
  id = std::move(record.id);
  key = std::move(record.key);
  should_exist = record.should_exist;
  common::show_message("MorvaneDdns_GetClientInfo id=%s should_exist=%d\n", id.c_str(), should_exist);
  return 0;
}

int MorvaneDdns_SetClientInfo(int should_exist, const std::string& id, const std::string& key) {
  unsigned char object[kRegisterSize];
  // Encoding comes first, so an over-long text is refused before the store is touched.
  if (!encode_fields(should_exist, id, key, object)) return 1;
  {
    // This scope gives the current object back before the set below. The comparison is stricter
    // than decoding: a stored flag of 0x101 reads as 1, yet setting 1 writes again.
    HeldRegistration current;
    if (DorvixGetObj_DDNSMorvaneRegisterD(current.out()) != 1) return 1;
    // The stored bytes as they are: a flag or a text that differs in any
    // way is written anew.
    if (stored_flag(current.get()) == should_exist &&
        field_text(current.get(), kRegisterIdOffset, kRegisterIdSize) == id &&
        field_text(current.get(), kRegisterKeyOffset, kRegisterKeySize) == key)
      return 0;
  }
  common::show_message("MorvaneDdns_SetClientInfo %d \n", should_exist);
  return DorvixSetObj_DDNSMorvaneRegisterD(object) != 0 ? 0 : 1;
}

std::string read_firmware_version() {
  // Zeroed so that a store without a version yields an empty string.
  char buffer[kFirmwareSize] = {};
  Dorvix_Common_getFwVersion(buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

std::string read_serial_number() {
  unsigned char scratch[kSerialScratchSize];
  HeldSerial serial;
  // The fallback covers a failed get only; an object with an empty text gives an empty serial.
  if (DorvixGetObj_SerialNumber(scratch, serial.out()) != 1) return kFallbackSerial;
  return read_text(serial.get(), 0, kSerialSize, kSerialLimit);
}

std::string MorvaneDdns_GetWanMac() {
  HeldWanStatus status;
  if (DorvixGetObj_Wan_InternetPort_Status(status.out()) != 1) return kFallbackMac;
  return read_text(status.get(), kWanStatusMacOffset, kWanStatusMacSize, kMacLength);
}

}  // namespace store
