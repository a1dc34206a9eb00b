// dorvixctl hand-over (see hand_over.h). Every file is reached by one name
// in a directory already opened and checked, opened without following a
// link and without blocking, checked on the open descriptor and changed
// through it, so that a name swapped between the check and the change
// changes nothing but the file that was checked.
#include "ctl/hand_over.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "report/report.h"
#include "store/admin.h"
#include "store/administration.h"
#include "store/path.h"

namespace ctl {

namespace {

using common::Fd;

constexpr const char* kStatusFiles[] = {"ddns.log.morvane", "ddns.date", "ddns.errid", "mrvnddns.errid",
                                       report::kStateFileName};

struct Wanted {
  uid_t owner;
  gid_t group;
  mode_t mode;
  uid_t user;              // the owner a file may already have
  bool root_files = false;  // root's files are taken too: their directory is root's alone
};

// A directory that only root can add names to: whatever file of root's is
// found in it, root put there. Anywhere else a file of root's may be a
// second name that someone else made (where the kernel lets users link
// others' files), left as its only one when root replaced or removed the
// first (as passwd does): never root's to give away.
bool only_root_writes(const struct stat& directory) {
  return directory.st_uid == 0 && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why the open file may not be handed over; empty when it may.
std::string refusal(const struct stat& info, bool directory, const Wanted& wanted) {
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    return S_ISLNK(info.st_mode) ? "a symbolic link"
                                 : directory ? "not a directory" : "not a regular file";
  // A second name of a regular file may be anyone's file, root's included.
  if (!directory && info.st_nlink != 1) return "a file with " + std::to_string(info.st_nlink) + " links";
  if (info.st_uid == wanted.user || (info.st_uid == 0 && (directory || wanted.root_files))) return "";
  if (info.st_uid == 0) return "owned by root (maybe another name of a file of root's)";
  return "owned by user id " + std::to_string(info.st_uid) +
         (wanted.user == 0 ? ", not root" : ", neither root nor the daemon's user");
}

// Changes the file open at fd, checked by refusal(); empty, or why not.
std::string change(int fd, const Wanted& wanted, bool directory) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::strerror(errno);
  if (std::string why = refusal(info, directory, wanted); !why.empty()) return why;
  if (::fchown(fd, wanted.owner, wanted.group) != 0 || ::fchmod(fd, wanted.mode) != 0) return std::strerror(errno);
  return "";
}

// Hands over the entry name of the directory open at dir_fd; "" when done
// or when there is no such entry, otherwise why not.
std::string hand_over_entry(int dir_fd, const char* name, const Wanted& wanted) {
  // Looked at before it is opened: only a regular file is opened at all,
  // so that no device's open is ever run (only root can make a device
  // node, and the check on the descriptor below is the one that counts).
  struct stat named {};
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "" : std::strerror(errno);
  if (std::string why = refusal(named, false, wanted); !why.empty()) return why;
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? "" : errno == ELOOP ? "a symbolic link" : std::strerror(errno);
  return change(fd.get(), wanted, false);
}

// The directory itself, never through a link; -1 and why when refused.
int open_directory(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) why = errno == ENOTDIR || errno == ELOOP ? "not a directory" : std::strerror(errno);
  return fd;
}

void note(std::vector<std::string>& refused, const std::string& path, const std::string& why) {
  if (!why.empty()) refused.push_back(path + ": " + why + ", left alone");
}

}  // namespace

std::vector<std::string> hand_over(const HandOverPaths& paths, uid_t uid, gid_t gid) {
  std::vector<std::string> refused;

  // The store: its directory, made when missing, then each name the daemon
  // and the store's writers use in it, inside the directory just checked.
  if (::mkdir(paths.store.c_str(), 0700) != 0 && errno != EEXIST) note(refused, paths.store, std::strerror(errno));
  // Its files are root's to give only while the directory is root's alone:
  // at its first hand-over, with what root wrote there before the daemon's
  // user had it (dorvixctl set-login before the first start, a daemon run
  // as root).
  std::string why;
  struct stat found {};
  if (Fd store(open_directory(paths.store, why)); store.get() < 0) {
    note(refused, paths.store, why);
  } else if (::fstat(store.get(), &found) != 0) {
    note(refused, paths.store, std::strerror(errno));
  } else if (why = change(store.get(), {uid, gid, 0700, uid}, true); !why.empty()) {
    note(refused, paths.store, why);  // and nothing in it: its names are not root's to trust
  } else {
    std::vector<const char*> names = store::object_file_names();
    names.push_back(store::kLockName);
    for (const char* name : names)
      note(refused, paths.store + "/" + name,
           hand_over_entry(store.get(), name, {uid, gid, 0600, uid, only_root_writes(found)}));
  }

  // The status files, which the daemon replaces by rename in a sticky
  // directory: only a file it owns can it replace there.
  if (Fd status(open_directory(paths.status_directory, why)); status.get() < 0) {
    note(refused, paths.status_directory, why);
  } else if (::fstat(status.get(), &found) != 0) {
    note(refused, paths.status_directory, std::strerror(errno));
  } else {
    for (const char* name : kStatusFiles)
      note(refused, paths.status_directory + "/" + name,
           hand_over_entry(status.get(), name, {uid, gid, 0644, uid, only_root_writes(found)}));
  }

  // The settings hold the OEM key: root's, readable by the user's group,
  // never the user's own, so that the daemon cannot rewrite them.
  if (Fd settings(::open(paths.settings.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      settings.get() >= 0) {
    note(refused, paths.settings, change(settings.get(), {0, gid, 0640, 0}, false));
  } else if (errno != ENOENT) {
    note(refused, paths.settings, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  }
  return refused;
}

int hand_over_command(int argc, char** argv, const std::string& settings_path) {
  if (argc != 3) {
    std::fputs("usage: dorvixctl hand-over USER   (as root, before the daemon starts as USER)\n", stderr);
    return 2;
  }
  const passwd* user = ::getpwnam(argv[2]);
  if (user == nullptr) {
    std::fprintf(stderr, "dorvixctl: hand-over: no user %s\n", argv[2]);
    return 1;
  }
  if (::geteuid() != 0) {
    std::fputs("dorvixctl: hand-over: only root hands files over\n", stderr);
    return 1;
  }
  const auto refused = hand_over({store::store_path(), settings_path, "/tmp"}, user->pw_uid, user->pw_gid);
  for (const std::string& line : refused) std::fprintf(stderr, "dorvixctl: hand-over: %s\n", line.c_str());
  return refused.empty() ? 0 : 1;
}

}  // namespace ctl
