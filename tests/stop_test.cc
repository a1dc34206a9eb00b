// The reports of the real daemon in its router rig, where they can hold
// it: the log record as the system logger receives it (a datagram socket,
// a stream socket, none), a logger that does not read, and a bus client
// that hangs. A stop must end the daemon within a second however its
// reports fare; a logger that is merely slow still gets the record.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;

const std::string kSuccessMessage = "[Dynamic DNS] host name " + kHost + " registration successful,";

class Reports : public Router {
 protected:
  void SetUp() override {
    Router::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A bus client that only records: the rig's own also logs, which would
    // add records of its own to the logger's queue.
    testsupport::write_file(*dir_ / "bin/ubus", "#!/bin/sh\nprintf '%s\\t\\n' \"$4\" >> \"$UBUS_LOG\"\n", 0755);
    ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
    start_simulator();
    sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + kEmail + "&host=" + kHost);
  }

  // The daemon has written the outcome's status files and is at its log
  // record.
  void wait_for_outcome() {
    ASSERT_TRUE(wait_until([] { return status("ddns.errid") == "2\n"; }, 10s)) << trace();
  }

  // Fills the log socket's queue with datagrams nobody reads, until the
  // kernel takes no more.
  void fill_log_queue() {
    filler_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int queued = 0;
    while (::send(filler_, "<174>filler", 11, 0) == 11) ++queued;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    ASSERT_GT(queued, 0);
  }

  // SIGQUIT, and the milliseconds until the daemon has ended with status 0
  // (the log socket left as it is).
  long long stop_ms() {
    const auto signalled = Clock::now();
    daemon_->signal(SIGQUIT);
    const int exit_status = daemon_->wait_exit(5);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    EXPECT_EQ(exit_status, 0) << trace() << daemon_->err();
    return latency;
  }

  void TearDown() override {
    Router::TearDown();
    if (filler_ >= 0) ::close(filler_);
  }

  int filler_ = -1;
};

// ---- The record's bytes ---------------------------------------------------------

enum class Logger { datagram, stream, none };

struct LoggerRow {
  const char* name;
  Logger logger;
};

void PrintTo(const LoggerRow& row, std::ostream* os) { *os << row.name; }

const LoggerRow kLoggers[] = {{"Datagram", Logger::datagram}, {"Stream", Logger::stream}, {"None", Logger::none}};

class RecordBytes : public Reports, public ::testing::WithParamInterface<LoggerRow> {
 protected:
  // /dev/log as a stream socket, as some system loggers make it.
  void listen_as_stream() {
    ::close(log_fd_);
    ::unlink("/dev/log");
    log_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(::bind(log_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(log_fd_, 8), 0);
  }

  // Everything one connection to the stream socket carried, within 5 s.
  std::string next_stream_record() {
    pollfd entry{log_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) return "";
    const int connection = ::accept4(log_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string bytes;
    char buffer[2048];
    pollfd readable{connection, POLLIN, 0};
    while (::poll(&readable, 1, 5000) == 1) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(connection);
    return bytes;
  }

  std::string next_datagram_record(std::size_t index) {
    wait_until([&] { return logs().size() > index; }, 5s);
    return logs().size() > index ? logs()[index] : "";
  }
};

// "<174>Mar  7 14:05:09 ": the priority and the time stamp, before the tag.
constexpr std::size_t kStampEnd = 21;

bool has_stamp(const std::string& record) {
  const auto digit = [&](std::size_t at) { return at < record.size() && std::isdigit(record[at]) != 0; };
  return record.rfind("<174>", 0) == 0 && record.size() > kStampEnd && std::isupper(record[5]) != 0 &&
         std::islower(record[6]) != 0 && std::islower(record[7]) != 0 && record[8] == ' ' &&
         (record[9] == ' ' || digit(9)) && digit(10) && record[11] == ' ' && digit(12) && digit(13) &&
         record[14] == ':' && digit(15) && digit(16) && record[17] == ':' && digit(18) && digit(19) &&
         record[20] == ' ';
}

int stamp_seconds(const std::string& record) {
  return std::stoi(record.substr(12, 2)) * 3600 + std::stoi(record.substr(15, 2)) * 60 + std::stoi(record.substr(18, 2));
}

// The record is the bytes the C library's syslog() sends for it, the time
// stamp apart; without a logger the daemon goes on, and nothing is said.
TEST_P(RecordBytes, AsTheCLibrarySendsIt) {
  const LoggerRow& row = GetParam();
  if (row.logger == Logger::stream) listen_as_stream();
  if (row.logger == Logger::none) {
    ::close(log_fd_);
    log_fd_ = -1;
    ::unlink("/dev/log");
  }
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  if (row.logger == Logger::none) {
    EXPECT_EQ(daemon_->err(), "");
    return;
  }
  const std::string daemon_record = row.logger == Logger::stream ? next_stream_record() : next_datagram_record(0);

  ::openlog("t Router operation", 0, LOG_LOCAL5);
  ::syslog(LOG_LOCAL5 | LOG_INFO, "%s", kSuccessMessage.c_str());
  ::closelog();
  const std::string library_record = row.logger == Logger::stream ? next_stream_record() : next_datagram_record(1);

  ASSERT_TRUE(has_stamp(daemon_record)) << daemon_record;
  ASSERT_TRUE(has_stamp(library_record)) << library_record;
  EXPECT_EQ(daemon_record.substr(kStampEnd), library_record.substr(kStampEnd));
  EXPECT_EQ(daemon_record.substr(kStampEnd),
            "t Router operation: " + kSuccessMessage + (row.logger == Logger::stream ? std::string(1, '\0') : ""));
  EXPECT_LE((stamp_seconds(library_record) - stamp_seconds(daemon_record) + 86400) % 86400, 10)
      << daemon_record << " / " << library_record;
  EXPECT_EQ(daemon_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Loggers, RecordBytes, ::testing::ValuesIn(kLoggers),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// ---- A logger that does not read ------------------------------------------------

// Its queue full, the record waits; a stop ends the daemon within a second,
// the record and the notification after it given up.
TEST_F(Reports, AStopEndsTheWaitOnABlockedLogger) {
  fill_log_queue();
  start_daemon();
  wait_for_outcome();
  std::this_thread::sleep_for(500ms);
  const long long latency = stop_ms();
  std::printf("stop while the logger is blocked: %lld ms\n", latency);
  record_figure("stop_ms_BlockedLogger", static_cast<int>(latency));
  EXPECT_LE(latency, 1000);
  EXPECT_TRUE(status_notifications().empty());
  for (const auto& record : logs()) EXPECT_EQ(record, "<174>filler");
}

// The same with the daemon's own lines sent to the system log, as under
// procd: a line the blocked logger cannot take goes to standard error at
// once, and the stop still ends the daemon within a second.
TEST_F(Reports, ABlockedLoggerHoldsNoLineAndNoStop) {
  env_["MRVNDDNS_LOG"] = "syslog";
  sim_->control("/sim/misbehave?mode=code&code=111");
  fill_log_queue();
  start_daemon();
  ASSERT_TRUE(wait_until([] { return status("ddns.errid") == "14\n"; }, 10s)) << trace();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(stop_ms(), 1000);
  EXPECT_EQ(daemon_->err(),
            "mrvnddns: warning: the update failed: The email/account specified does not exist "
            "(AUTHENTICATION_ERROR): the provider refused the login: check the host name, e-mail and password "
            "(dorvixctl set-login)\n");
  for (const auto& record : logs()) EXPECT_EQ(record, "<174>filler");
}

// A logger that reads again after a while gets the record, and the
// notification follows it.
TEST_F(Reports, ASlowLoggerStillGetsTheRecord) {
  fill_log_queue();
  start_daemon();
  wait_for_outcome();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(status_notifications().empty()) << "the notification went before the record";
  ASSERT_TRUE(wait_until([&] { return logs().size() > 0 && logs().back() != "<174>filler"; }, 5s));
  const std::string& record = logs().back();
  EXPECT_EQ(record.substr(record.size() - std::min(record.size(), kSuccessMessage.size())), kSuccessMessage);
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 5s)) << trace();
  EXPECT_EQ(daemon_->err(), "");
}

// ---- A bus client that hangs ----------------------------------------------------

// A status notification whose client never returns: the log record has
// gone before it, and a stop ends the daemon within a second, the client
// killed with what it started.
TEST_F(Reports, AStopEndsTheWaitOnAHungBusClient) {
  testsupport::write_file(*dir_ / "bin/ubus",
                          "#!/bin/sh\n"
                          "case $4 in *'\"Status\"'*) ;; *) exit 0 ;; esac\n"
                          "sleep 30 &\n"
                          "echo $! > \"$UBUS_LOG.sleep\"\n"
                          "wait\n",
                          0755);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return testsupport::exists(*dir_ / "ubus.log.sleep"); }, 10s)) << trace();
  std::this_thread::sleep_for(500ms);
  const long long latency = stop_ms();
  std::printf("stop while the bus client hangs: %lld ms\n", latency);
  EXPECT_LE(latency, 1000);
  ASSERT_EQ(daemon_records().size(), 1u);
  expect_record(daemon_records()[0], true);
  const std::string sleeper = testsupport::read_file(*dir_ / "ubus.log.sleep");
  const std::string proc = "/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat";
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string stat = testsupport::read_file(proc);
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      2s))
      << "the client's sleep lives on";
}

}  // namespace
