#include "store/admin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/descriptor.h"
#include "common/text.h"
#include "store/path.h"

namespace store {

namespace {
// Held for the life of the process; closed by exit() too, so that nothing
// the daemon opened is left open when it ends.
common::Fd store_lock{-1};
}  // namespace

std::string lock_store() {
  const std::string dir = store_path();
  const std::string path = dir + "/" + kLockName;
  ::mkdir(dir.c_str(), 0700);
  // Read access is all a lock needs, and all a read-only store gives. Made
  // here, exclusively, or opened as it is: only a file this process has just
  // made is ever given to another owner.
  constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  common::Fd fd(::open(path.c_str(), kOpen | O_CREAT | O_EXCL, 0600));
  const bool made = fd.get() >= 0;
  if (!made && errno == EEXIST) fd.reset(::open(path.c_str(), kOpen));
  // A read-only store that no daemon has run on has no lock file, and none
  // can be made: its directory is the only thing left to lock.
  if (fd.get() < 0 && errno == EROFS) fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {}, store {};
  const char* why = nullptr;
  std::string owner_problem;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    why = std::strerror(errno);
  } else if (S_ISREG(info.st_mode) && info.st_nlink != 1) {
    // A hard link (O_NOFOLLOW does not stop one) to a file elsewhere,
    // maybe root's: not this store's lock, and never changed.
    why = "it has more than one name (a hard link): remove it";
  } else if (S_ISREG(info.st_mode) && !made && info.st_uid != 0 &&
             (::stat(dir.c_str(), &store) != 0 || info.st_uid != store.st_uid)) {
    owner_problem = "it belongs to user id " + common::decimal(info.st_uid) +
                    ", neither root nor the store's owner: remove it";
    why = owner_problem.c_str();
  } else if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    // A lock file that others can open (or could, while it was open to
    // them) would let them hold the lock: never taken, and said. It is made
    // 0600, and only its owner or root could have changed that.
    why = "other users could open it and hold the lock: remove it";
  } else if (made && !give_to_store_owner(fd.get(), dir)) {
    // Root running the daemon by hand in a store that belongs to the
    // daemon's user must not leave a lock file that user cannot open.
    why = std::strerror(errno);
  }
  for (int attempt = 0; why == nullptr; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      store_lock.reset(fd.release());
      return "";
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) why = std::strerror(errno);
    else if (attempt == 20) return "another mrvnddns is running on the store " + dir;
    const timespec pause{0, 50000000};
    ::ppoll(nullptr, 0, &pause, nullptr);
  }
  return "cannot lock the store " + dir + ": " + path + ": " + why;
}

int store_lock_held() {
  common::Fd dir(::open(store_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -errno;
  common::Fd fd(::openat(dir.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    // No daemon has run on it yet, or it is read-only and one locks its directory.
    struct statvfs store {};
    if (::fstatvfs(dir.get(), &store) != 0 || (store.f_flag & ST_RDONLY) == 0) return 0;
    fd.reset(dir.release());
  }
  if (fd.get() < 0) return -errno;
  // A shared lock, given back at once: it only conflicts with a daemon's.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? 1 : -errno;
}

}  // namespace store
