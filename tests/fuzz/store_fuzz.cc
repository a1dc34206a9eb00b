// Object files of the configuration store, corrupt or truncated: the same
// bytes stand in for every kind, and every reader of the store takes them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/daemon.h"
#include "tests/fuzz/fuzz.h"
#include "store/registration.h"

namespace {

const std::string& store_directory() {
  static const std::string directory = [] {
    // A memory file system where there is one: the target writes at every step.
    char in_memory[] = "/dev/shm/mrvn-store-fuzz-XXXXXX";
    char on_disk[] = "/tmp/mrvn-store-fuzz-XXXXXX";
    const char* made = ::mkdtemp(in_memory);
    if (made == nullptr) made = ::mkdtemp(on_disk);
    std::string path = made != nullptr ? made : "/tmp";
    ::setenv("DORVIX_STORE", path.c_str(), 1);
    return path;
  }();
  return directory;
}

void put(const char* name, const std::uint8_t* data, std::size_t size) {
  const std::string path = store_directory() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A short write leaves a truncated object, which is input like any other.
  [[maybe_unused]] const ssize_t written = ::write(fd, data, size);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name :
       {"DDNSMorvaneLogin", "DDNSMorvaneRegisterD", "Wan_InternetPort_Status", "SerialNumber", "FirmwareVersion"})
    put(name, data, size);
  int should_exist = 0;
  std::string id, key;
  store::MorvaneDdns_GetClientInfo(should_exist, id, key);
  if (id.size() > store::kClientIdLimit || key.size() > store::kClientKeyLimit) __builtin_trap();
  // The write path: what is read is written back with the other flag, and
  // must then read back the same.
  if (store::MorvaneDdns_SetClientInfo(should_exist ^ 1, id, key) == 0) {
    int flag = -1;
    std::string stored_id, stored_key;
    if (store::MorvaneDdns_GetClientInfo(flag, stored_id, stored_key) != 0 || flag != (should_exist ^ 1) ||
        stored_id != id || stored_key != key)
      __builtin_trap();
  }
  if (store::read_serial_number().size() > 63 || store::MorvaneDdns_GetWanMac().size() > 17 ||
      store::read_firmware_version().size() > 63)
    __builtin_trap();
  core::load_login();
  if (core::login.nhost.size() > 127 || core::login.waninterface.size() > 63) __builtin_trap();
  return 0;
}
