// The status files under /tmp, the date text and the end of the cycle's
// report. A status file is replaced by rename of a new file made
// exclusively in the same directory: the web interface never reads half a
// file, and a link planted at the name is replaced, never followed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "report/report.h"

namespace report {

namespace {

std::string status_directory = "/tmp";
// Unset (-1) unless root runs the daemon on another user's store.
uid_t status_user = static_cast<uid_t>(-1);
gid_t status_group = static_cast<gid_t>(-1);

// The status files this cycle could not replace, with the system's reason;
// said once, when the cycle's report ends with its log record.
std::string unreplaced;

void note_unreplaced(const std::string& path, int error) {
  if (!unreplaced.empty()) unreplaced += ", ";
  unreplaced += path + " (" + std::strerror(error) + ")";
}

// The mode new files get from open(2) is 0644 less the umask, read once (the
// daemon never sets it): only a umask that takes bits of 0644, such as 077,
// needs the fchmod that would otherwise follow every create.
bool umask_narrows_status_mode() {
  static const bool narrows = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return (0644 & ~mask) != 0644;
  }();
  return narrows;
}

// A status file's path, or its temporary file's, in a fixed array: the
// directory is /tmp, or a test's; one too long for it fails as
// ENAMETOOLONG.
using StatusPath = std::array<char, 512>;
constexpr std::size_t kSuffixLength = 6;  // as mkostemp's XXXXXX

// directory/name, and directory/.name. for its temporary file with room
// for the suffix; the temporary path's full length, 0 when they do not fit.
std::size_t make_paths(StatusPath& temp, StatusPath& path, const std::string& directory, const char* name) {
  const std::size_t prefix = directory.size() + 1, length = std::strlen(name);
  const std::size_t temp_length = prefix + length + 2 + kSuffixLength;
  if (temp_length >= temp.size()) return 0;
  std::memcpy(path.data(), directory.data(), prefix - 1);
  path[prefix - 1] = '/';
  std::memcpy(path.data() + prefix, name, length + 1);  // with its terminator
  std::memcpy(temp.data(), path.data(), prefix);
  temp[prefix] = '.';
  std::memcpy(temp.data() + prefix + 1, name, length);
  temp[prefix + 1 + length] = '.';
  return temp_length;
}

// Fills the suffix of a temporary path with six letters or digits, as
// mkostemp does, from a generator the kernel seeds once. A name that is
// taken (left by a crash, or planted) costs only another try.
void fill_random_suffix(StatusPath& path, std::size_t length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned long long state = 0;
  while (state == 0 && ::getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state)) {
    state = static_cast<unsigned long long>(::getpid()) << 32 | static_cast<unsigned long long>(std::time(nullptr));
  }
  // xorshift64: a new value at every name, never 0 again.
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  unsigned long long bits = state;
  for (std::size_t at = length - kSuffixLength; at < length; ++at, bits >>= 6)
    path[at] = kLetters[(bits & 63) % (sizeof kLetters - 1)];
  path[length] = '\0';
}

// Replaces directory/name whole through an exclusive temporary file beside
// it, made with the status files' mode: open, write, close, rename, and
// nothing more unless the umask or the owner asks for it. 0, or the
// system's error of the step that failed.
int replace_file(const std::string& directory, const char* name, std::string_view content) {
  StatusPath temp, path;
  const std::size_t temp_length = make_paths(temp, path, directory, name);
  if (temp_length == 0) return ENAMETOOLONG;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    fill_random_suffix(temp, temp_length);
    // O_EXCL: never a file that was there, nor a link planted at the name.
    fd = ::openat(AT_FDCWD, temp.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = 0;
  if (umask_narrows_status_mode() && ::fchmod(fd, 0644) != 0) error = errno;  // the web interface runs as another user
  // A fresh file of this process only, never one found at the name.
  if (error == 0 && status_user != static_cast<uid_t>(-1) && ::fchown(fd, status_user, status_group) != 0)
    error = errno;
  for (std::size_t done = 0; error == 0 && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.data(), path.data()) != 0) error = errno;
  if (error != 0) ::unlink(temp.data());
  return error;
}

// A file another user planted in a sticky /tmp cannot be replaced (EPERM),
// and the web interface would go on showing its text: that is said. The
// name is a plain text: the callers' are literals, which then need no copy.
void write_status_file(const char* name, const std::string& text) {
  if (int error = replace_file(status_directory, name, text + "\n"); error != 0)
    note_unreplaced(status_directory + "/" + name, error);
}

}  // namespace

void set_status_directory(const std::string& directory) { status_directory = directory; }

void set_status_owner(uid_t user, gid_t group) {
  status_user = user;
  status_group = group;
}

int replace_status_file(const char* name, std::string_view content) {
  return replace_file(status_directory, name, content);
}

void MorvaneDdns_ResponseUpdate(const std::string& provider, const std::string& text) {
  write_status_file(("ddns.log." + provider).c_str(), text);
}

void MorvaneDdns_DateUpdate(const std::string& date) { write_status_file("ddns.date", date); }

void MorvaneDdns_ErrIdUpdate(std::int8_t number) { write_status_file("ddns.errid", common::decimal(number)); }

void MorvaneDdns_ErrIdUpdate_2(std::int8_t number) { write_status_file("mrvnddns.errid", common::decimal(number)); }

// Written out rather than by strftime, whose lower-case "am"/"pm" (%P) not
// every C library has.
std::string format_system_date(const std::tm& local) {
  char text[] = "hh:mmam,MM/DD/YYYY";
  common::write_two_digits(local.tm_hour, text);
  common::write_two_digits(local.tm_min, text + 3);
  if (local.tm_hour >= 12) text[5] = 'p';
  common::write_two_digits(local.tm_mon + 1, text + 8);
  common::write_two_digits(local.tm_mday, text + 11);
  const int year = local.tm_year + 1900;  // four digits, as the text has them
  common::write_two_digits(year / 100, text + 14);
  common::write_two_digits(year % 100, text + 16);
  return text;
}

std::string MorvaneDdns_GetSystemDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::tzset();  // localtime_r alone keeps the zone it first read
  if (::localtime_r(&now, &local) == nullptr) return "";
  return format_system_date(local);
}

void update_status_error(const std::string& status, const std::string& error_class, const std::string& host) {
  std::string message = "[Dynamic DNS] host name ";
  send_log_record(message.append(host).append(error_class == "NO_ERROR" ? " registration successful,"
                                                                        : " registration failure,"));
  if (!unreplaced.empty()) {
    common::log_warnx("cannot replace the status files %s", unreplaced.c_str());
    unreplaced.clear();
  }
  set_pair(notif_name_value, 0, "obj_name", kObjectName);
  set_pair(notif_name_value, 1, "Status", status);
  set_pair(notif_name_value, 2, "LastError", error_class);
}

}  // namespace report
