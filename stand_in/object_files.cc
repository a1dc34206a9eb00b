// The stand-in's side of store/administration.h: its objects are files in
// the store directory, which dorvixctl sets and whose state tells why a
// get fails.
#include "store/administration.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "stand_in/stand_in.h"
#include "store/dorvix.h"
#include "store/objects.h"

namespace store {

namespace {

// Each object's file and size.
struct ObjectFile {
  const char* name;
  std::size_t size;
};
ObjectFile file_of(Object object) {
  switch (object) {
    case Object::kLogin: return {kLoginName, kLoginSize};
    case Object::kRegistration: return {kRegisterName, kRegisterSize};
    case Object::kWanStatus: return {kWanStatusName, kWanStatusSize};
    case Object::kSerial: return {kSerialName, kSerialSize};
    case Object::kFirmware: break;
  }
  return {kFirmwareName, kFirmwareSize};
}

int set(Object object, const void* bytes) {
  switch (object) {
    case Object::kLogin: return DorvixSetObj_DDNSMorvaneLogin(bytes);
    case Object::kRegistration: return DorvixSetObj_DDNSMorvaneRegisterD(bytes);
    case Object::kWanStatus: return DorvixSetObj_Wan_InternetPort_Status(bytes);
    case Object::kSerial: return DorvixSetObj_SerialNumber(bytes);
    case Object::kFirmware: break;
  }
  return Dorvix_Common_setFwVersion(static_cast<const char*>(bytes));
}

}  // namespace

bool objects_are_files() { return true; }

GetFailure get_failure(Object object) {
  const ObjectFile file = file_of(object);
  GetFailure failure;
  failure.path = object_path(file.name);
  struct stat info {};
  if (::lstat(failure.path.c_str(), &info) != 0 && errno == ENOENT) {
    failure.kind = GetFailure::Kind::kMissing;
  } else if (failure.reason = read_failure(file.name, file.size); !failure.reason.empty()) {
    failure.kind = GetFailure::Kind::kUnreadable;
  }
  return failure;
}

std::string set_object(Object object, const void* bytes) {
  if (set(object, bytes) != 0) return "";
  const ObjectFile file = file_of(object);
  std::string reason = write_failure(file.size);
  if (reason.empty()) reason = "the write failed";
  return object_path(file.name) + ": " + reason;
}

std::vector<const char*> object_file_names() {
  return {kLoginName, kRegisterName, kWanStatusName, kSerialName, kFirmwareName};
}

}  // namespace store
