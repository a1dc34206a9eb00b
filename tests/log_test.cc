// The log module: what each kind of line says, on which stream, with which
// priority in the journal, and that every line is one write. The stream is a
// sequenced-packet socket, on which each write arrives as one record.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "tests/support.h"

namespace {

enum class Where { plain, journal };

// The records that the writes of `body` left on fd (1 or 2), with fd a
// socket that, for Where::journal, JOURNAL_STREAM names. The test's own
// streams are back in place before anything is checked.
std::vector<std::string> records(int fd, Where where, const std::function<void()>& body) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {"socketpair failed"};
  const int saved = ::dup(fd);
  ::dup2(pair[0], fd);
  if (where == Where::journal) {
    struct stat info {};
    ::fstat(fd, &info);
    ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
  }
  common::detect_journal_stream();
  body();
  ::unsetenv("JOURNAL_STREAM");
  common::detect_journal_stream();
  ::dup2(saved, fd);
  ::close(saved);
  ::close(pair[0]);
  std::vector<std::string> out;
  char buffer[2 * common::kLogLineLimit];
  for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    out.emplace_back(buffer, static_cast<std::size_t>(n));
  ::close(pair[1]);
  return out;
}

struct Row {
  const char* name;
  int fd;
  std::function<void()> write;
  std::vector<std::string> plain;    // elsewhere
  std::vector<std::string> journal;  // where the stream is the journal's
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Lines : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { common::debugFlag = 1; }
  void TearDown() override { common::debugFlag = 0; }
};

const Row kRows[] = {
    // The fixed lines read as the error printers write them ("LABEL: REASON")
    // and as "timeout", without the program's name; the project's own lines
    // carry it.
    {"SystemCallFailure", 2, [] { common::log_fixed("recv", std::strerror(ECONNRESET)); },
     {"recv: Connection reset by peer\n"}, {"<3>recv: Connection reset by peer\n"}},
    {"ResolverFailure", 2, [] { common::log_fixed("gethostbyname", "Unknown host"); },
     {"gethostbyname: Unknown host\n"}, {"<3>gethostbyname: Unknown host\n"}},
    {"Timeout", 2, [] { common::log_fixed("timeout"); }, {"timeout\n"}, {"<3>timeout\n"}},
    {"OwnErrorWithTheSystemsReason", 2, [] { errno = ENOSPC; common::log_warn("dorvix: %s stored", "Login"); },
     {"mrvnddns: dorvix: Login stored: No space left on device\n"},
     {"<3>mrvnddns: dorvix: Login stored: No space left on device\n"}},
    {"FormattedError", 2, [] { common::log_warnx("cannot replace the status files %s", "/tmp/ddns.date (x)"); },
     {"mrvnddns: cannot replace the status files /tmp/ddns.date (x)\n"},
     {"<3>mrvnddns: cannot replace the status files /tmp/ddns.date (x)\n"}},
    {"Warning", 2, [] { common::log_warning("no interface %s (yet); waiting for it", "wan9"); },
     {"mrvnddns: warning: no interface wan9 (yet); waiting for it\n"},
     {"<4>mrvnddns: warning: no interface wan9 (yet); waiting for it\n"}},
    // The debug trace as its lines are given, and in the journal ended, each
    // of its lines at debug priority.
    {"DebugLine", 1, [] { common::show_message("Sleep %d sec...\n", 30); }, {"Sleep 30 sec...\n"},
     {"<7>Sleep 30 sec...\n"}},
    {"DebugTextWithoutNewline", 1, [] { common::show_message("Updated successfully."); }, {"Updated successfully."},
     {"<7>Updated successfully.\n"}},
    {"DebugTextOfSeveralLines", 1, [] { common::show_message("\n\nhttp_code = %d, status = %s\n", 200, "OK"); },
     {"\n\nhttp_code = 200, status = OK\n"}, {"<7>\n<7>\n<7>http_code = 200, status = OK\n"}},
    // The request copies: a line as it is, a body ended.
    {"RequestLine", 1, [] { common::log_request("Host: 127.0.0.1\r\n"); }, {"Host: 127.0.0.1\r\n"},
     {"<7>Host: 127.0.0.1\r\n"}},
    {"RequestBody", 1, [] { common::log_request("ip="); }, {"ip=\n"}, {"<7>ip=\n"}},
    // One call, one line, one write each.
    {"EachLineItsOwnWrite", 2, [] { common::log_warnx("one"); common::log_warning("two"); },
     {"mrvnddns: one\n", "mrvnddns: warning: two\n"}, {"<3>mrvnddns: one\n", "<4>mrvnddns: warning: two\n"}},
};

TEST_P(Lines, AreOneWriteEachWithTheirPrefixAndPriority) {
  const Row& row = GetParam();
  EXPECT_EQ(records(row.fd, Where::plain, row.write), row.plain);
  EXPECT_EQ(records(row.fd, Where::journal, row.write), row.journal);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Lines, ::testing::ValuesIn(kRows),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The journal is the stream JOURNAL_STREAM names: standard output and
// standard error are told apart, and a variable naming another file changes
// nothing.
TEST(Log, OnlyTheStreamThatIsTheJournalsCarriesPriorities) {
  common::debugFlag = 1;
  const auto out = records(1, Where::journal, [] {
    common::show_message("trace\n");
    common::log_warnx("an error");  // to the test's own standard error, which is not the journal's
  });
  common::debugFlag = 0;
  EXPECT_EQ(out, std::vector<std::string>{"<7>trace\n"});
  const auto other = records(2, Where::plain, [] {
    ::setenv("JOURNAL_STREAM", "1:2", 1);
    common::detect_journal_stream();
    common::log_warnx("an error");
  });
  EXPECT_EQ(other, std::vector<std::string>{"mrvnddns: an error\n"});
}

TEST(Log, TheTraceIsSilentWithoutDebugAndRequestCopiesAreNot) {
  common::debugFlag = 0;
  EXPECT_EQ(records(1, Where::plain, [] { common::show_message("Sleep %d sec...\n", 30); }),
            std::vector<std::string>{});
  EXPECT_EQ(records(1, Where::plain, [] { common::log_request("ip="); }), std::vector<std::string>{"ip=\n"});
}

TEST(Log, KeepsErrnoAndNamesTheToolThatSetsItsName) {
  const auto lines = records(2, Where::plain, [] {
    common::set_log_program("dorvixctl");
    errno = EACCES;
    common::log_warn("open %s", "/x");
    EXPECT_EQ(errno, EACCES);
    common::log_warnx("plain");
    EXPECT_EQ(errno, EACCES);
    common::set_log_program("mrvnddns");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"dorvixctl: open /x: Permission denied\n", "dorvixctl: plain\n"}));
}

// A line longer than the module's buffer is cut to it, still one write and
// still ended; the cut falls in the text or in the system's reason alike.
TEST(Log, ALineBeyondTheLimitIsCutToItInOneWrite) {
  const std::string long_text(3 * common::kLogLineLimit, 'x');
  common::debugFlag = 1;
  for (const Where where : {Where::plain, Where::journal}) {
    const auto error = records(2, where, [&] { common::log_warnx("%s", long_text.c_str()); });
    const std::string head = where == Where::journal ? "<3>mrvnddns: " : "mrvnddns: ";
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].size(), common::kLogLineLimit);
    EXPECT_EQ(error[0], head + std::string(common::kLogLineLimit - head.size() - 1, 'x') + "\n");

    const auto trace = records(1, where, [&] { common::show_message("%s", long_text.c_str()); });
    const std::string priority = where == Where::journal ? "<7>" : "";
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0], priority + std::string(common::kLogLineLimit - priority.size() - 1, 'x') + "\n");

    const std::string label(common::kLogLineLimit - head.size() - 4, 'l');
    const auto reason = records(2, where, [&] {
      errno = ECONNRESET;
      common::log_warn("%s", label.c_str());
    });
    ASSERT_EQ(reason.size(), 1u);
    EXPECT_EQ(reason[0], head + label + ": C\n");

    // A text of many lines whose priorities in the journal take it past the
    // limit: cut after the last whole line that fits.
    std::string many;
    while (many.size() + 2 < common::kLogLineLimit) many += "y\n";
    const auto lines = records(1, where, [&] { common::show_message("%s", many.c_str()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), common::kLogLineLimit);
    EXPECT_EQ(lines[0].back(), '\n');
    if (where == Where::plain) {
      EXPECT_EQ(lines[0], many);
    } else {
      EXPECT_LT(lines[0].size(), many.size() * 5 / 2);  // cut, priorities and all
      for (std::size_t at = 0; at < lines[0].size(); at = lines[0].find('\n', at) + 1)
        ASSERT_EQ(lines[0].compare(at, 5, "<7>y\n"), 0) << "at " << at;
    }
  }
  common::debugFlag = 0;
}

// ---- To the system log ------------------------------------------------------------

enum class Logger { datagram, stream, none, full };

struct LoggerRow {
  const char* name;
  Logger logger;
};

void PrintTo(const LoggerRow& row, std::ostream* os) { *os << row.name; }

class SystemLog : public ::testing::TestWithParam<LoggerRow> {
 protected:
  void SetUp() override {
    if (!testsupport::can_use_namespaces())
      GTEST_SKIP() << "needs root and a mount namespace for a /dev/log of its own (run as root, as CI does)";
  }

  // The lines of log_lines() written with the system log chosen, in a child
  // with a /dev/log of the row's kind in a mount namespace of its own: what
  // the logger received (a record each) and what standard error got. The
  // child fails (status 1) when writing took 500 ms or more or errno changed.
  void run_child(Logger logger) {
    int err_pair[2], log_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err_pair), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, log_pair), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::dup2(err_pair[0], STDERR_FILENO);
      ::_exit(in_child(logger, log_pair[0]));
    }
    ::close(err_pair[0]);
    ::close(log_pair[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    received_ = drain(log_pair[1]);
    errors_ = drain(err_pair[1]);
    ::close(err_pair[1]);
    ::close(log_pair[1]);
  }

  static std::vector<std::string> drain(int fd) {
    std::vector<std::string> out;
    char buffer[2 * common::kLogLineLimit];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    return out;
  }

  static void log_lines() {
    common::log_fixed("connect", std::strerror(ECONNREFUSED));
    common::log_warning("the update failed: %s", "no");
    common::log_warnx("cannot replace the status files %s", "/tmp/ddns.errid");
    common::log_fixed("timeout");
  }

  static long long now_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
  }

  static int in_child(Logger logger, int forward) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
      return 2;
    int fd = -1, filler = -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    if (logger != Logger::none) {
      fd = ::socket(AF_UNIX, (logger == Logger::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
      if (::bind(fd, name, sizeof address) != 0) return 2;
      if (logger == Logger::stream && ::listen(fd, 8) != 0) return 2;
    }
    if (logger == Logger::full) {
      filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(filler, name, sizeof address) != 0) return 2;
      while (::send(filler, "filler", 6, 0) == 6) {
      }
    }
    common::log_to_system_log();
    errno = EACCES;
    const long long start = now_ms();
    log_lines();
    const bool quick = now_ms() - start < 500;
    if (errno != EACCES || !quick) return 1;
    // What the logger got: a datagram each, or a connection each whose
    // bytes are one record.
    char buffer[2 * common::kLogLineLimit];
    for (pollfd entry{fd, POLLIN, 0}; fd >= 0 && ::poll(&entry, 1, 100) == 1;) {
      const int from = logger == Logger::stream ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : fd;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (from != fd) ::close(from);
      if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) != "filler") ::send(forward, buffer, n, 0);
    }
    return 0;
  }

  pid_t child_ = -1;
  std::vector<std::string> received_, errors_;
};

// Each line at facility daemon with its own level (err 27, warning 28), the
// tag with the pid and no program name before the text; a stream logger
// gets each ended by a NUL, as syslog() sends it. A line that no logger
// takes at once (none there, or its queue full: a logger that does not
// read) goes to standard error as before, without a wait.
TEST_P(SystemLog, TakesEachLineAtItsOwnLevelOrStandardErrorDoes) {
  const Logger logger = GetParam().logger;
  run_child(logger);
  const std::string tag = "mrvnddns[" + std::to_string(child_) + "]: ";
  const std::string end = logger == Logger::stream ? std::string(1, '\0') : "";
  if (logger == Logger::datagram || logger == Logger::stream) {
    EXPECT_EQ(received_,
              (std::vector<std::string>{"<27>" + tag + "connect: Connection refused" + end,
                                        "<28>" + tag + "warning: the update failed: no" + end,
                                        "<27>" + tag + "cannot replace the status files /tmp/ddns.errid" + end,
                                        "<27>" + tag + "timeout" + end}));
    EXPECT_EQ(errors_, std::vector<std::string>{});
  } else {
    EXPECT_EQ(received_, std::vector<std::string>{});
    EXPECT_EQ(errors_, (std::vector<std::string>{"connect: Connection refused\n",
                                                 "mrvnddns: warning: the update failed: no\n",
                                                 "mrvnddns: cannot replace the status files /tmp/ddns.errid\n",
                                                 "timeout\n"}));
  }
}

const LoggerRow kLoggers[] = {
    {"Datagram", Logger::datagram}, {"Stream", Logger::stream}, {"None", Logger::none}, {"FullQueue", Logger::full}};

INSTANTIATE_TEST_SUITE_P(Loggers, SystemLog, ::testing::ValuesIn(kLoggers),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// The line is the first the process writes as it dies (user-mode emulation
// adds one of its own after it).
TEST(LogDeathTest, FatalSaysWhyAndAborts) {
  EXPECT_DEATH(
      {
        errno = ENOSYS;
        common::fatal("getrandom");
      },
      "^mrvnddns: getrandom: Function not implemented\n");
  EXPECT_DEATH(common::fatalx("out of memory"), "^mrvnddns: out of memory\n");
  EXPECT_DEATH(common::fatalx("%s length", "bad array new"), "^mrvnddns: bad array new length\n");
}

}  // namespace
