// ctl/administration.h where a platform's store library is the store: the
// router's firmware owns the objects and its own interface sets them, and
// the library's gets say only that they failed. dorvixctl says so rather
// than looking at files that are not the store.
#include "ctl/administration.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ctl/ctl.h"

namespace ctl {

namespace {

const char* words(Object object) {
  switch (object) {
    case Object::kLogin: return "the login";
    case Object::kRegistration: return "the registration";
    case Object::kWanStatus: return "the WAN status";
    case Object::kSerial: return "the serial number";
    case Object::kFirmware: break;
  }
  return "the firmware version";
}

int not_here(const char* command, const char* what) {
  std::fprintf(stderr, "dorvixctl: %s: not on this router: its own interface sets %s\n", command, what);
  return kUsageError;
}

}  // namespace

bool objects_are_files() { return false; }

GetFailure get_failure(Object) { return {GetFailure::Kind::kUntold, "", ""}; }

std::string set_with(Object object, const std::string&) {
  return std::string("the router's own interface sets ") + words(object);
}

const char* setting_usage() { return ""; }

const char* setting_usage_note() {
  return "(the login, the device identity and the registration are the router's: its own interface sets them)\n";
}

int set_login(int, char**) { return not_here("set-login", words(Object::kLogin)); }
int set_device(int, char**) { return not_here("set-device", "the device identity"); }
int set_registration(int, char**) { return not_here("set-registration", words(Object::kRegistration)); }

std::vector<const char*> object_file_names() { return {}; }

}  // namespace ctl
