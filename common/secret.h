// Wiping what held a secret. The daemon wipes the copies it makes of the
// account password and the client key when it lets them go, on every path:
// the account form and its escaped values, the cipher's work areas, the
// deciphered answer, the cycle's client key, the store objects it is handed
// (in the stand-in) and, at the stop, the login it keeps for its life.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <utility>

namespace common {

// explicit_bzero: a clearing that the compiler may not drop as a dead store.
inline void wipe(void* data, std::size_t size) { ::explicit_bzero(data, size); }

// The whole room of the text, not only its length, then empty.
inline void wipe(std::string& text) {
  wipe(text.data(), text.capacity());
  text.clear();
}

// A text that holds a secret, wiped when it goes. One that grows must have
// its room reserved first: a reallocation would leave the old room as it was.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string value) : text(std::move(value)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(text); }
};

}  // namespace common
