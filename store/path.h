// Where the store is, and who owns what is written into it: shared by the
// project's own store functions (admin.h) and the stand-in for the
// platform's library (stand_in/stand_in.cc). Defined here, in the header, so
// that the stand-in links nothing of this project's store code and the
// platform's library can take its place alone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace store {

// DORVIX_STORE, or the build's default (MRVN_STORE_DIR: /var/lib/dorvix,
// or on flash for a firmware whose /var is in RAM).
inline std::string store_path() {
  const char* dir = std::getenv("DORVIX_STORE");
  return (dir != nullptr && *dir != '\0') ? dir : MRVN_STORE_DIR;
}

// Run as root in a store directory that belongs to another user (the
// daemon's), gives the file open at fd to that user, so that a store kept
// for the daemon's own user stays its own when root writes into it. False
// only when that fails.
inline bool give_to_store_owner(int fd, const std::string& dir) {
  struct stat owner {};
  return !(::geteuid() == 0 && ::stat(dir.c_str(), &owner) == 0 && owner.st_uid != 0 &&
           ::fchown(fd, owner.st_uid, owner.st_gid) != 0);
}

}  // namespace store
