// What dorvixctl does with the store beyond the platform's interface
// (store/dorvix.h): setting the objects that the firmware fills on a
// router, and telling why a get failed. Only the project's stand-in allows
// either, so this has two builds: the stand-in's administration part
// (stand_in/administration.cc), where the stand-in is the store, and
// platform_administration.cc, where a platform's library is: there the
// router's own interface sets the objects, and the library does not say
// why a get fails.
#pragma once

#include <string>
#include <vector>

namespace ctl {

enum class Object { kLogin, kRegistration, kWanStatus, kSerial, kFirmware };

// True where the stand-in is the store: its objects are files in the store
// directory (store/path.h), which this caller's rights decide.
bool objects_are_files();

// Why a get of the object fails, as far as the store can tell: kNone when
// it would succeed, kUntold where the store does not say.
struct GetFailure {
  enum class Kind { kNone, kMissing, kUnreadable, kUntold } kind = Kind::kNone;
  std::string path;    // the stand-in's file of the object
  std::string reason;  // kUnreadable: in the system's words ("holds 12 bytes, not 280")
};
GetFailure get_failure(Object object);

// The fix for a missing or wrong object: command (a dorvixctl command line)
// where dorvixctl sets the object, otherwise that the router's own
// interface sets it.
std::string set_with(Object object, const std::string& command);

// The usage lines of the commands below, each "       dorvixctl ..." (a
// continuation indented further), and a closing note for the usage.
const char* setting_usage();
const char* setting_usage_note();

// dorvixctl set-login, set-device and set-registration: 0, or
// kUsageError or kStoreError (ctl.h) with what went wrong said. With a
// platform's library each says that the router's own interface sets what
// it would set, and returns kUsageError.
int set_login(int argc, char** argv);
int set_device(int argc, char** argv);
int set_registration(int argc, char** argv);

// The names of the stand-in's object files in the store directory, which
// the hand-over gives the daemon's user; none with a platform's library.
std::vector<const char*> object_file_names();

}  // namespace ctl
