// The stand-in for the platform's store library: one file per object (see
// stand_in.h), written through a locked temporary file and a rename.
#include "store/dorvix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/descriptor.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"
#include "store/objects.h"
#include "store/path.h"
#include "stand_in/stand_in.h"

namespace {

using common::Fd;

using store::kFirmwareName, store::kLoginName, store::kRegisterName, store::kSerialName, store::kWanStatusName;
constexpr const char* kObjectFiles[] = {kLoginName, kRegisterName, kWanStatusName, kSerialName, kFirmwareName};
// A write's temporary file: "." + object file name + "." + mkostemp's six
// letters and digits.
constexpr std::size_t kTemporaryRandomLength = 6;

bool is_temporary_name(const char* entry) {
  if (entry[0] != '.') return false;
  for (const char* object : kObjectFiles) {
    const std::size_t length = std::strlen(object);
    if (std::strncmp(entry + 1, object, length) != 0 || entry[1 + length] != '.') continue;
    const char* suffix = entry + 1 + length + 1;
    if (std::strlen(suffix) != kTemporaryRandomLength) return false;
    for (const char* c = suffix; *c != '\0'; ++c)
      if (!((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z'))) return false;
    return true;
  }
  return false;
}

// True when path still names the file open at fd: a writer may have renamed
// its temporary into place meanwhile, or a cleaner removed it.
bool still_named(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
         named.st_dev == opened.st_dev;
}

// A write that a kill interrupted leaves its temporary file behind, holding
// a whole object (the password, or an id and key). The first use of a store
// in a process removes those of its own pattern that no live writer holds: a
// writer locks its temporary before it writes a byte, and keeps the lock
// until the file is renamed into place.
void remove_stale_temporaries(const std::string& dir) {
  static std::string cleaned;
  if (cleaned == dir) return;
  cleaned = dir;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr;
  if (listing == nullptr) {
    if (dir_fd >= 0) ::close(dir_fd);
    return;
  }
  for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
    if (!is_temporary_name(entry->d_name)) continue;
    const std::string path = dir + "/" + entry->d_name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(fd.get(), path))
      ::unlink(path.c_str());
  }
  ::closedir(listing);
}

// Reads exactly size bytes of an object; a missing, short, longer or
// unreadable file is a failed get and hands out nothing. A link or anything
// but a regular file (a FIFO would block the open for good) is unreadable.
int get_object(const char* name, std::size_t size, void** object) {
  *object = nullptr;
  const std::string dir = store::store_path();
  remove_stale_temporaries(dir);
  Fd fd(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  auto* bytes = new unsigned char[size];
  std::size_t have = 0;
  while (have <= size) {
    unsigned char spare;
    // One byte more than the object is read to tell a longer file apart.
    ssize_t n = have < size ? ::read(fd.get(), bytes + have, size - have) : ::read(fd.get(), &spare, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have != size) {
    common::wipe(bytes, size);
    delete[] bytes;
    return 0;
  }
  *object = bytes;
  return 1;
}

// The login holds the password and the registration the client key: every
// object is wiped as it is given back.
void free_object(void* object, std::size_t size) {
  if (object == nullptr) return;
  common::wipe(object, size);
  delete[] static_cast<unsigned char*>(object);
}

bool flush(int fd) {
#ifdef MRVN_STORE_NO_FSYNC
  (void)fd;  // the fuzzing build only: durability is not what it tries
  return true;
#else
  return ::fsync(fd) == 0;
#endif
}

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The new object's bytes, whole and flushed, with the owner and mode of an
// object.
bool fill(int fd, const std::string& dir, const void* object, std::size_t size) {
  // An object belongs to whoever owns the store.
  if (!store::give_to_store_owner(fd, dir)) return false;
  return ::fchmod(fd, 0600) == 0 && write_all(fd, static_cast<const unsigned char*>(object), size) && flush(fd);
}

constexpr int kNameTries = 16;

// The new object in a file of the store directory under a temporary name
// (its path is returned; empty on failure), locked until fd is closed, so
// that no cleaner in another process takes a live writer's file. The lock
// comes a moment after the file: a cleaner may take the file, still empty,
// in between, and the writer then makes another.
std::string write_temporary(const std::string& dir, const char* name, const void* object, std::size_t size,
                            Fd& fd) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string temp = dir + "/." + name + ".XXXXXX";
    fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX) != 0) return "";
    if (!still_named(fd.get(), temp)) continue;  // removed by a cleaner before the lock
    if (fill(fd.get(), dir, object, size)) return temp;
    ::unlink(temp.c_str());
    return "";
  }
  return "";
}

// New file beside the old one, written whole, flushed, renamed over it, and
// the directory flushed, so the rename itself survives a power cut.
int set_object(const char* name, const void* object, std::size_t size) {
  const std::string dir = store::store_path();
  ::mkdir(dir.c_str(), 0700);
  remove_stale_temporaries(dir);
  Fd fd(-1);
  const std::string temp = write_temporary(dir, name, object, size, fd);
  if (temp.empty()) return 0;
  if (::rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  // The object is in place from here on, whatever the directory's flush
  // says: reporting it as not stored would be wrong.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || !flush(dir_fd.get()))
    common::log_warn("dorvix: %s stored, but syncing %s failed", name, dir.c_str());
  return 1;
}

}  // namespace

int DorvixGetObj_DDNSMorvaneLogin(void** object) { return get_object(kLoginName, store::kLoginSize, object); }
void DorvixFreeObj_DDNSMorvaneLogin(void* object) { free_object(object, store::kLoginSize); }
int DorvixSetObj_DDNSMorvaneLogin(const void* object) { return set_object(kLoginName, object, store::kLoginSize); }

int DorvixGetObj_DDNSMorvaneRegisterD(void** object) {
  return get_object(kRegisterName, store::kRegisterSize, object);
}
void DorvixFreeObj_DDNSMorvaneRegisterD(void* object) { free_object(object, store::kRegisterSize); }
int DorvixSetObj_DDNSMorvaneRegisterD(const void* object) {
  return set_object(kRegisterName, object, store::kRegisterSize);
}

int DorvixGetObj_Wan_InternetPort_Status(void** object) {
  return get_object(kWanStatusName, store::kWanStatusSize, object);
}
void DorvixFreeObj_Wan_InternetPort_Status(void* object) { free_object(object, store::kWanStatusSize); }
int DorvixSetObj_Wan_InternetPort_Status(const void* object) {
  return set_object(kWanStatusName, object, store::kWanStatusSize);
}

int DorvixGetObj_SerialNumber(void* /*scratch*/, void** object) {
  return get_object(kSerialName, store::kSerialSize, object);
}
void DorvixFreeObj_SerialNumber(void* object) { free_object(object, store::kSerialSize); }
int DorvixSetObj_SerialNumber(const void* object) { return set_object(kSerialName, object, store::kSerialSize); }

void Dorvix_Common_getFwVersion(char* buffer, int size) {
  void* object = nullptr;
  if (size <= 0 || get_object(kFirmwareName, store::kFirmwareSize, &object) != 1) return;
  const std::string_view text = store::field_text(object, 0, store::kFirmwareSize);
  const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  free_object(object, store::kFirmwareSize);
}

int Dorvix_Common_setFwVersion(const char* version) {
  unsigned char object[store::kFirmwareSize] = {};
  if (!store::write_text(object, 0, sizeof object, version)) return 0;
  return set_object(kFirmwareName, object, sizeof object);
}

namespace store {

std::string object_path(const char* name) { return store::store_path() + "/" + name; }

std::string read_failure(const char* name, std::size_t size) {
  // Opened as a get opens it, and never through a link or onto a FIFO.
  Fd fd(::open(object_path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::strerror(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (static_cast<std::size_t>(info.st_size) != size)
    return "holds " + common::decimal(info.st_size) + " bytes, not " + common::decimal(size);
  unsigned char byte;
  if (::read(fd.get(), &byte, 1) < 0) return std::strerror(errno);
  return "";
}

std::string write_failure(std::size_t size) {
  const std::string dir = store::store_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + std::strerror(errno);
  std::string temp = dir + "/.write-check.XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return "cannot create a file in " + dir + ": " + std::strerror(errno);
  const std::string bytes(size, '\0');
  std::string reason;
  if (!write_all(fd.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
      ::fsync(fd.get()) != 0)
    reason = std::strerror(errno);
  ::unlink(temp.c_str());
  return reason;
}

}  // namespace store
