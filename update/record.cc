/*
 * Moves the client identity between the Dorvix store and C++ strings, and reads the firmware
 * version, serial number and WAN MAC. Fields are picked out of raw store objects at fixed offsets.
 * The identity calls return 0 on success and 1 on failure, while the device reads report no error:
 * serial and MAC fall back to constants.
 */
#include "update/record.h"

#include <cstdint>
#include <cstring>

#include "common/trace.h"
#include "store/dorvix.h"

namespace update {

namespace {

constexpr const char* kFallbackSerial = "SN12345678";
constexpr const char* kFallbackMac = "00:00:00:00:00:01";
constexpr std::size_t kSerialLimit = 63;
constexpr std::size_t kMacLength = 17;

std::string cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

int MorvaneDdns_GetClientInfo(int& should_exist, std::string& id, std::string& key) {
  dorvix::HeldRegistration record;
  // A failed lookup still sets all three outputs, so the caller never sees leftover values along
  // with the return of 1.
  if (DorvixGetObj_DDNSMorvaneRegisterD(record.out()) != 1) {
    id.clear();
    key.clear();
    should_exist = 1;
    return 1;
  }
  const auto* bytes = static_cast<const unsigned char*>(record.get());
  id = cut(dorvix::read_text(bytes, dorvix::kRegisterIdOffset, dorvix::kRegisterIdSize), kClientIdLimit);
  key = cut(dorvix::read_text(bytes, dorvix::kRegisterKeyOffset, dorvix::kRegisterKeySize), kClientKeyLimit);
  // The flag is a native 32-bit integer; its low byte is the value on any
  // byte order (on a big-endian router byte 260 is its high byte).
  std::int32_t stored_flag;
  std::memcpy(&stored_flag, bytes + dorvix::kRegisterShouldExistOffset, sizeof stored_flag);
  // Only the low byte counts, so a stored 257 is reported as 1.
  should_exist = stored_flag & 0xff;
  record.reset();
  common::show_message("MorvaneDdns_GetClientInfo id=%s should_exist=%d\n", id.c_str(), should_exist);
  return 0;
}

int MorvaneDdns_SetClientInfo(int should_exist, const std::string& id, const std::string& key) {
  // Oversized values are refused, not cut as in the getter, because a shortened id or key would be
  // a different identity.
  if (id.size() > kClientIdLimit || key.size() > kClientKeyLimit) return 1;
  {
    dorvix::HeldRegistration current;
    if (DorvixGetObj_DDNSMorvaneRegisterD(current.out()) != 1) return 1;
    const auto* bytes = static_cast<const unsigned char*>(current.get());
    std::int32_t stored_flag;
    std::memcpy(&stored_flag, bytes + dorvix::kRegisterShouldExistOffset, sizeof stored_flag);
    // An unchanged record is not written again. The whole 32-bit flag is compared here, so a
    // stored 257 differs from 1 and leads to a write.
    if (stored_flag == should_exist &&
        dorvix::read_text(bytes, dorvix::kRegisterIdOffset, dorvix::kRegisterIdSize) == id &&
        dorvix::read_text(bytes, dorvix::kRegisterKeyOffset, dorvix::kRegisterKeySize) == key)
      return 0;
  }
  // Starts from zeros, so bytes outside the three fields are not carried over from the stored
  // record.
  unsigned char record[dorvix::kRegisterSize] = {};
  dorvix::write_text(record, dorvix::kRegisterIdOffset, dorvix::kRegisterIdSize, id);
  dorvix::write_text(record, dorvix::kRegisterKeyOffset, dorvix::kRegisterKeySize, key);
  const std::int32_t flag = should_exist;
  std::memcpy(record + dorvix::kRegisterShouldExistOffset, &flag, sizeof flag);
  common::show_message("MorvaneDdns_SetClientInfo %d \n", should_exist);
  // The store call reports success as nonzero, the reverse of this function's result.
  return DorvixSetObj_DDNSMorvaneRegisterD(record) != 0 ? 0 : 1;
}

std::string read_firmware_version() {
  char buffer[dorvix::kFirmwareSize] = {};
  Dorvix_Common_getFwVersion(buffer, sizeof buffer);
  // Guarantees a terminator inside the array before it is converted to a string, even if the call
  // filled every byte.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

std::string read_serial_number() {
  unsigned char scratch[dorvix::kSerialScratchSize];
  dorvix::HeldSerial serial;
  if (DorvixGetObj_SerialNumber(scratch, serial.out()) != 1) return kFallbackSerial;
  return cut(dorvix::read_text(serial.get(), 0, dorvix::kSerialSize), kSerialLimit);
}

std::string MorvaneDdns_GetWanMac() {
  dorvix::HeldWanStatus status;
  if (DorvixGetObj_Wan_InternetPort_Status(status.out()) != 1) return kFallbackMac;
  // Seventeen characters hold six two-digit groups and five separators, the same length as the
  // fallback.
  return cut(dorvix::read_text(status.get(), dorvix::kWanStatusMacOffset, dorvix::kWanStatusMacSize), kMacLength);
}

}  // namespace update
