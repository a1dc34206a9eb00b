// The store's objects as this project reads and writes them: their byte
// layouts, their text fields and holders that give a got object back. Only
// the platform library's operations are called, so this works on the
// router's own library as on the stand-in.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "store/dorvix.h"

namespace store {

// Byte layouts of the objects, as far as the daemon reads or writes them.
inline constexpr std::size_t kLoginHostOffset = 4, kLoginHostSize = 129;
inline constexpr std::size_t kLoginUserOffset = 133, kLoginUserSize = 49;
inline constexpr std::size_t kLoginPasswordOffset = 182, kLoginPasswordSize = 33;
inline constexpr std::size_t kLoginWanOffset = 215, kLoginWanSize = 64;
inline constexpr std::size_t kLoginSize = 280;

inline constexpr std::size_t kRegisterIdOffset = 0, kRegisterIdSize = 129;
inline constexpr std::size_t kRegisterKeyOffset = 129, kRegisterKeySize = 131;
inline constexpr std::size_t kRegisterShouldExistOffset = 260;
inline constexpr std::size_t kRegisterSize = 264;

inline constexpr std::size_t kWanStatusMacOffset = 16, kWanStatusMacSize = 18;
inline constexpr std::size_t kWanStatusSize = 64;

inline constexpr std::size_t kSerialSize = 64;
inline constexpr std::size_t kSerialScratchSize = 68;
inline constexpr std::size_t kFirmwareSize = 64;

// The text of a field: up to its first NUL, and never more than size - 1
// bytes, so a field that lacks its terminator cannot spill into the next.
inline std::string_view field_text(const void* object, std::size_t offset, std::size_t size) {
  const char* field = static_cast<const char*>(object) + offset;
  const void* end = std::memchr(field, '\0', size - 1);
  return {field, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : size - 1};
}

// The same text as a copy of its own, cut to at most limit characters.
inline std::string read_text(const void* object, std::size_t offset, std::size_t size,
                             std::size_t limit = std::string_view::npos) {
  return std::string(field_text(object, offset, size).substr(0, limit));
}

// Writes text and its terminator into a field; false when it does not fit.
inline bool write_text(void* object, std::size_t offset, std::size_t size, std::string_view text) {
  if (text.size() >= size || text.find('\0') != std::string_view::npos) return false;
  char* field = static_cast<char*>(object) + offset;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
  return true;
}

// Owns one object handed out by a get and gives it back on scope exit.
template <void (*Free)(void*)>
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (object_ != nullptr) Free(object_);
  }
  void** out() { return &object_; }
  const void* get() const { return object_; }
  void reset() {
    if (object_ != nullptr) Free(object_);
    object_ = nullptr;
  }

 private:
  void* object_ = nullptr;
};

using HeldLogin = Held<DorvixFreeObj_DDNSMorvaneLogin>;
using HeldRegistration = Held<DorvixFreeObj_DDNSMorvaneRegisterD>;
using HeldWanStatus = Held<DorvixFreeObj_Wan_InternetPort_Status>;
using HeldSerial = Held<DorvixFreeObj_SerialNumber>;

}  // namespace store
