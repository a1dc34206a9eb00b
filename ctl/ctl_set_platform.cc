// dorvixctl's set- commands where a platform's store library is the store:
// the router's firmware owns the objects and its own interface sets them,
// which each command, the usage and every fix say.
#include <cstdio>
#include <string>

#include "ctl/ctl.h"
#include "store/administration.h"

namespace ctl {

namespace {

using store::Object;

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

}  // namespace ctl
