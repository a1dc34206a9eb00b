// What dorvixctl needs of the store beyond the platform's interface
// (dorvix.h): setting the objects that the firmware fills on a router,
// telling why a get fails, and naming the files they are kept in. Only the
// project's stand-in allows any of it, so this has two builds: the
// stand-in's (stand_in/object_files.cc), where the stand-in is the store,
// and platform_administration.cc, where a platform's library is: there
// the router's own interface sets the objects, and the library does not
// say why a get fails.
#pragma once

#include <string>
#include <vector>

namespace store {

enum class Object { kLogin, kRegistration, kWanStatus, kSerial, kFirmware };

// True where the stand-in is the store: its objects are files in the store
// directory (path.h), which this caller's rights decide, and set_object
// writes them. False with a platform's library, which sets nothing.
bool objects_are_files();

// Why a get of the object fails, as far as the store can tell: kNone when
// it would succeed, kUntold where the store does not say.
struct GetFailure {
  enum class Kind { kNone, kMissing, kUnreadable, kUntold } kind = Kind::kNone;
  std::string path;    // the stand-in's file of the object
  std::string reason;  // kUnreadable: in the system's words ("holds 12 bytes, not 280")
};
GetFailure get_failure(Object object);

// Stores the object: its whole layout (objects.h), or for the firmware
// version its text and terminator. Empty when stored; otherwise where and
// why not, in the system's words ("DIR/DDNSMorvaneLogin: No space left on
// device").
std::string set_object(Object object, const void* bytes);

// The names of the stand-in's object files in the store directory, which
// the hand-over gives the daemon's user; none with a platform's library.
std::vector<const char*> object_file_names();

}  // namespace store
