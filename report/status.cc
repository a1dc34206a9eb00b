// The status files under /tmp, the date text and the end of the cycle's
// report. A status file is replaced by rename of a new file made
// exclusively in the same directory: the web interface never reads half a
// file, and a link planted at the name is replaced, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// Replaces directory/name whole through an exclusive temporary file beside
// it; 0, or the system's error of the step that failed.
int replace_file(const std::string& directory, const char* name, const std::string& content) {
  std::string temp = directory + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;  // the web interface runs as another user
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
  if (error == 0 && ::rename(temp.c_str(), (directory + "/" + name).c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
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

int replace_status_file(const std::string& name, const std::string& content) {
  return replace_file(status_directory, name.c_str(), content);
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
