// The status files under /tmp and the system-log record. A status file is
// replaced by rename of a new file made exclusively in the same directory:
// the web interface never reads half a file, and a link planted at the name
// is replaced, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "report/report.h"

namespace report {

namespace {

std::string status_directory = "/tmp";

void write_status_file(const std::string& name, const std::string& text) {
  std::string temp = status_directory + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  const std::string content = text + "\n";
  bool ok = ::fchmod(fd, 0644) == 0;  // the web interface runs as another user
  for (std::size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), (status_directory + "/" + name).c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

void set_status_directory(const std::string& directory) { status_directory = directory; }

void MorvaneDdns_ResponseUpdate(const std::string& provider, const std::string& text) {
  write_status_file("ddns.log." + provider, text);
}

void MorvaneDdns_DateUpdate(const std::string& date) { write_status_file("ddns.date", date); }

void MorvaneDdns_ErrIdUpdate(std::int8_t number) { write_status_file("ddns.errid", std::to_string(number)); }

void MorvaneDdns_ErrIdUpdate_2(std::int8_t number) { write_status_file("mrvnddns.errid", std::to_string(number)); }

std::string MorvaneDdns_GetSystemDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[128] = {};
  if (::localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%H:%M%P,%m/%d/%Y", &local) == 0)
    return "";
  return text;
}

void update_status_error(const std::string& status, const std::string& error_class, const std::string& host) {
  ::openlog("t Router operation", 0, LOG_LOCAL5);
  // Outside text (the host name) is data, never part of the format.
  ::syslog(LOG_LOCAL5 | LOG_INFO, "%s",
           ("[Dynamic DNS] host name " + host + " registration " +
            (error_class == "NO_ERROR" ? "successful" : "failure") + ",")
               .c_str());
  ::closelog();
  set_pair(notif_name_value, 0, "obj_name", kObjectName);
  set_pair(notif_name_value, 1, "Status", status);
  set_pair(notif_name_value, 2, "LastError", error_class);
}

}  // namespace report
