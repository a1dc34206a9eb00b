// The system-log record, sent to /dev/log by the daemon itself rather than
// by syslog(): the record is then the same bytes on every C library (one of
// them ends it with a newline), and its wait is one a stop cuts short
// (syslog() waits for as long as the system logger does not read).
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "common/descriptor.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wait.h"
#include "report/report.h"

namespace report {

namespace {

// The head of log_record_bytes is local5.info's priority as syslog() writes it.
static_assert((LOG_LOCAL5 | LOG_INFO) == 174);
// A logger that is busy still gets the record; one that takes nothing for
// this long is not waited for any further (and said to be so, below).
constexpr long long kLoggerWaitMs = 10000;
// How often a stream logger whose queue of connections is full is tried.
constexpr long long kConnectRetryMs = 20;

enum class Delivery { sent, no_logger, timed_out, stopped };

// Why a wait that ran out gives the record up.
Delivery given_up(long long deadline) {
  return common::monotonic_ms() >= deadline ? Delivery::timed_out : Delivery::stopped;
}

// As syslog() reaches the logger: a datagram socket, or, where /dev/log is
// a stream socket, a connection over which the record ends with a NUL.
Delivery deliver(std::string record) {
  const long long deadline = common::monotonic_ms() + kLoggerWaitMs;
  common::Fd fd(common::connect_system_log(SOCK_DGRAM));
  if (fd.get() < 0 && errno == EPROTOTYPE) {
    record.push_back('\0');
    fd.reset(common::connect_system_log(SOCK_STREAM));
    while (fd.get() < 0 && errno == EAGAIN) {
      common::wait_report(nullptr, 0, std::min(deadline, common::monotonic_ms() + kConnectRetryMs));
      if (common::stop_grace_spent() || common::monotonic_ms() >= deadline) return given_up(deadline);
      fd.reset(common::connect_system_log(SOCK_STREAM));
    }
  }
  if (fd.get() < 0) return Delivery::no_logger;  // none: given up, as by syslog() without LOG_CONS
  for (std::size_t done = 0; done < record.size();) {
    const ssize_t n = ::send(fd.get(), record.data() + done, record.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Delivery::no_logger;
    pollfd entry{fd.get(), POLLOUT, 0};
    if (common::wait_report(&entry, 1, deadline) == 0) return given_up(deadline);
  }
  return Delivery::sent;
}

}  // namespace

std::string log_record_bytes(const std::tm& local, const std::string& message) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  char head[] = "<174>Mmm dd hh:mm:ss t Router operation: ";
  std::memcpy(head + 5, kMonths[month], 3);
  common::write_two_digits(local.tm_mday, head + 9);
  if (head[9] == '0') head[9] = ' ';  // the day padded with a blank
  common::write_two_digits(local.tm_hour, head + 12);
  common::write_two_digits(local.tm_min, head + 15);
  common::write_two_digits(local.tm_sec, head + 18);
  return head + message;
}

void send_log_record(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::tzset();  // as the date: a changed zone is followed
  if (::localtime_r(&now, &local) == nullptr) return;
  if (deliver(log_record_bytes(local, message)) == Delivery::timed_out)
    common::log_warnx("the system log took no record for 10 s: one record given up");
}

}  // namespace report
