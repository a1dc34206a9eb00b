// The router's configuration store, as the daemon calls it.
//
// On the router this is a closed platform library; here it is our own small
// implementation with the same operations, object layouts and results. Each
// object kind is one fixed-size file in the store directory (DORVIX_STORE,
// default /var/lib/dorvix), mode 0600 because the objects hold the account
// password and the client key. Writes are atomic and durable: a crash leaves
// the old object or the new one, never a torn one.
//
// A get hands out an object owned by the store and returns 1; any other
// result is failure with nothing to release. Every get is matched by its free.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvix {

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
std::string read_text(const void* object, std::size_t offset, std::size_t size);

// Writes text and its terminator into a field; false when it does not fit.
bool write_text(void* object, std::size_t offset, std::size_t size, std::string_view text);

}  // namespace dorvix

int DorvixGetObj_DDNSMorvaneLogin(void** object);
void DorvixFreeObj_DDNSMorvaneLogin(void* object);
int DorvixSetObj_DDNSMorvaneLogin(const void* object);

int DorvixGetObj_DDNSMorvaneRegisterD(void** object);
void DorvixFreeObj_DDNSMorvaneRegisterD(void* object);
// Nonzero when stored, 0 when not.
int DorvixSetObj_DDNSMorvaneRegisterD(const void* object);

int DorvixGetObj_Wan_InternetPort_Status(void** object);
void DorvixFreeObj_Wan_InternetPort_Status(void* object);
int DorvixSetObj_Wan_InternetPort_Status(const void* object);

// The scratch area is the caller's and is never read back.
int DorvixGetObj_SerialNumber(void* scratch, void** object);
void DorvixFreeObj_SerialNumber(void* object);
int DorvixSetObj_SerialNumber(const void* object);

// Fills buffer with the firmware version text; writes nothing when the store
// holds none.
void Dorvix_Common_getFwVersion(char* buffer, int size);
int Dorvix_Common_setFwVersion(const char* version);

namespace dorvix {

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

}  // namespace dorvix

// ---- Beyond the platform's operations: for the daemon's start and dorvixctl --

namespace dorvix {

// File names of the object kinds inside the store directory.
inline constexpr const char* kLoginName = "DDNSMorvaneLogin";
inline constexpr const char* kRegisterName = "DDNSMorvaneRegisterD";
inline constexpr const char* kWanStatusName = "Wan_InternetPort_Status";
inline constexpr const char* kSerialName = "SerialNumber";
inline constexpr const char* kFirmwareName = "FirmwareVersion";

// DORVIX_STORE, or /var/lib/dorvix.
std::string store_path();
std::string object_path(const char* name);

// Why a get of the object fails, in the system's words ("No such file or
// directory", "holds 12 bytes, not 280"); empty when it would succeed.
std::string read_failure(const char* name, std::size_t size);

// Why a set of an object of that size fails: tries what a write does (the
// directory, a new file in it, its bytes, its flush) on a scratch file that
// it removes again; empty when that succeeds.
std::string write_failure(std::size_t size);

// One daemon per store: an exclusive lock on the store directory, kept until
// the process ends. The kernel drops it with the process, so a killed daemon
// leaves none behind. 0 when taken, EWOULDBLOCK when another process holds it
// (after about a second of retries, so a brief look by dorvixctl does not
// make a starting daemon give up), otherwise the errno of the failure.
int lock_store();

// 1 when some process holds the store's lock, 0 when none does; -errno when
// the directory cannot be opened to tell.
int store_lock_held();

}  // namespace dorvix
