// The provider's two requests, the signed address update and the enciphered
// account creation, and the readers of their answers.
//
// Request results: 0 success, -1 no answer of the provider's (no
// connection, no status line, a front-end's 502, 503 or 504 without the
// provider's code), kUnusableAnswer an answer that could not be used,
// otherwise the provider's error code, passed through unchanged (a code
// beyond the int range is held at INT_MIN or INT_MAX).
#pragma once

#include <string>
#include <string_view>

namespace api {

// An answer came but could not be used: no failure code (none, or 0, which
// is a success's), or a success without the client identity it must carry.
// The update cycle reports it as it does -1, but as an answer: it reached
// the provider.
inline constexpr int kUnusableAnswer = -4;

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
