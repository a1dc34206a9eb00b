// The project's own store functions beyond the platform's library: one
// daemon per store (where the store is: path.h). They work beside the
// router's own library as beside the stand-in.
#pragma once

#include <string>

#include "store/path.h"

namespace store {

// The lock file in the store directory, made mode 0600 so that only the
// daemon's user (and root) can open it: a lock needs no more than an open
// file, so a lock on anything others can read could be held by any of them.
inline constexpr const char* kLockName = "mrvnddns.lock";

// One daemon per store: an exclusive lock on the lock file, kept until the
// process ends. The kernel drops it with the process, so a killed daemon
// leaves none behind. Empty when taken; otherwise why not, as the daemon
// says it: "another mrvnddns is running on the store DIR" when another
// process holds it (after about a second of retries, so that a brief look by
// dorvixctl does not make a starting daemon give up), or "cannot lock the
// store DIR: DIR/mrvnddns.lock: REASON", also for a lock file that others
// could open, one with more than one name (a hard link), and one owned by
// neither root nor the store's owner. Only a lock file made by this call
// is given to the store's owner.
std::string lock_store();

// 1 when some process holds the store's lock, 0 when none does (no lock file
// yet included); -errno when the directory or the lock file cannot be opened
// to tell.
int store_lock_held();

}  // namespace store
