// The log module: what each kind of line says, on which stream, with which
// priority in the journal, and that every line is one write. The stream is a
// sequenced-packet socket, on which each write arrives as one record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"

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
}

}  // namespace
