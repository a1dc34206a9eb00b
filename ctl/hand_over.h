// dorvixctl hand-over: root gives the daemon's user the files it must own
// (the store directory, the stand-in's objects and the lock file, the
// status files) and the settings file's group, one known name at a time.
// Root never walks a tree the user can write and never follows a link
// there: a name that could lead to a file of root's (a symbolic link, a
// hard link, a file of root's in a directory others can write, anything
// but a regular file of the user) is refused, named on standard error and
// left alone. Root's own files are taken only from a store directory that
// is root's alone, where nobody else can have put them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ctl {

struct HandOverPaths {
  std::string store;             // the store directory, made when missing
  std::string settings;          // the settings file: root's, the user's group
  std::string status_directory;  // where the status files are (/tmp)
};

// Hands every file of paths to uid and gid; one line ("PATH: why, left
// alone") for each one refused. A name that does not exist is no refusal.
std::vector<std::string> hand_over(const HandOverPaths& paths, uid_t uid, gid_t gid);

// `dorvixctl hand-over USER`: the store of DORVIX_STORE, the given settings
// file and the status files in /tmp to USER, as root. 0 when everything was
// handed over, 1 when anything was refused (each named), 2 on a usage error.
int hand_over_command(int argc, char** argv, const std::string& settings_path);

}  // namespace ctl
