// The provider's two requests, the signed address update and the enciphered
// account creation, and the readers of their answers.
//
// Request results: 0 success, -1 unreachable provider or unreadable answer,
// otherwise the provider's error code, passed through unchanged (a failure
// object that gives code 0 reads as -1: 0 is the result of a success; a
// code beyond the int range is held at INT_MIN or INT_MAX).
#pragma once

#include <string>
#include <string_view>

namespace api {

int MorvaneDdns_NotifyIpAddrChange(const std::string& id, const std::string& key, std::string& reason);

// The account creation's result when the account data could not be
// enciphered: nothing is sent, and the generic outcome says why.
inline constexpr int kCipherFailed = -3;
inline constexpr const char* kCipherFailedReason = "the router could not encipher the account data";

// The device identity sent with account creation; the caller reads it from
// the store afresh for every request.
struct Device {
  std::string firmware;
  std::string serial;
  std::string mac;
};

// Sends the account data and the device identity. For a success, id and
// key hold the identity the provider issued (both empty when its answer
// held none that fits); keeping it is the caller's.
int create_account(int should_exist, const std::string& host, const std::string& user, const std::string& password,
                   const Device& device, std::string& reason, std::string& id, std::string& key);

// ---- Reading the two requests' answers -------------------------------------------

// The address update's result for a collected answer.
int read_update_answer(const std::string& response, std::string& reason);

// The account creation's result for a collected answer; for a success, id
// and key hold the new identity (both empty otherwise).
int read_account_answer(const std::string& response, std::string& reason, std::string& id, std::string& key);

// The identity in the base64 "data" text of an account-creation success;
// false when it yields no complete, non-empty id and key that fit.
bool read_account_data(std::string_view data, std::string& id, std::string& key);

}  // namespace api
