// What the daemon keeps in and reads from the configuration store for its
// registration at the provider: the client registration record (id, key,
// should_exist), whose bytes only this file reads and writes, for the
// daemon and dorvixctl alike; and the device identity sent with account
// creation. Only the platform library's operations (dorvix.h) are called.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace store {

inline constexpr std::size_t kClientIdLimit = 127;
inline constexpr std::size_t kClientKeyLimit = 63;

// The registration record's fields as the daemon and dorvixctl read them.
struct ClientRecord {
  int should_exist = 1;
  std::string id;   // at most kClientIdLimit characters
  std::string key;  // at most kClientKeyLimit characters
};

// The one reader of a registration object's bytes: the texts up to their
// limits, should_exist the low byte of the native 32-bit integer.
ClientRecord decode_client_record(const void* object);

// A registration object's bytes (kRegisterSize of them) holding the
// record; false when a text is longer than its limit.
bool encode_client_record(const ClientRecord& record, void* object);

// The stored record, the object given back at once; nullopt when the store
// cannot be read. Writes no trace.
std::optional<ClientRecord> load_client_record();

// Result 0 on success; 1 when the store cannot be read, with id and key
// empty and should_exist 1. The key is never printed.
int MorvaneDdns_GetClientInfo(int& should_exist, std::string& id, std::string& key);

// Result 0 when stored or already held unchanged (then nothing is written),
// 1 when the store fails. id and key longer than their texts (127 and 63
// characters) are refused with 1.
int MorvaneDdns_SetClientInfo(int should_exist, const std::string& id, const std::string& key);

// The device identity, read afresh for every account creation.
std::string read_firmware_version();  // empty when the store has none
std::string read_serial_number();     // "SN12345678" when the store has none
std::string MorvaneDdns_GetWanMac();  // a fixed fallback when the store has none

}  // namespace store
