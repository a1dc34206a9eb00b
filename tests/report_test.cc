// What the router sees: the bus command text, the status files and the
// date text.
#include <array>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "common/wait.h"
#include "report/report.h"
#include "tests/support.h"

namespace {

using testsupport::TempDir;

// The opening quote belongs to the prefix: what follows it, up to the closing quote, reaches the
// bus client as one shell argument.
const std::string kPrefix = "ubus call velad notify '";

// Takes the JSON out of a command by dropping the prefix and the closing quote, the last - 1.
// Malformed JSON makes parse throw, which fails the calling test.
nlohmann::json argument_of(const std::string& command) {
  EXPECT_EQ(command.rfind(kPrefix, 0), 0u) << command;
  EXPECT_EQ(command.back(), '\'');
  return nlohmann::json::parse(command.substr(kPrefix.size(), command.size() - kPrefix.size() - 1));
}

TEST(Notification, StartUpCommandByteForByte) {
  report::NotifTable table;
  report::set_pair(table, 0, "obj_name", report::kObjectName);
  report::set_pair(table, 1, "Pid", "4321");
  const std::string command = report::build_notification_command(table, 2);
  EXPECT_EQ(command,
            "ubus call velad notify '{\"nid\":  138 , \"type\": false,  \"pn1\": \"obj_name\", \"pv1\": "
            "\"Device.DynamicDNS.Client.1.Hostname.1.\"  ,  \"pn2\": \"Pid\", \"pv2\": \"4321\"  }'");
  // The uneven blanks above are part of the expected bytes; parsing shows that they still make
  // valid JSON with the right types, nid a number and type a boolean.
  const auto json = argument_of(command);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"nid":138,"type":false,"pn1":"obj_name",
      "pv1":"Device.DynamicDNS.Client.1.Hostname.1.","pn2":"Pid","pv2":"4321"})"));
}

TEST(Notification, CountsOfOneAndThree) {
  report::NotifTable table;
  report::set_pair(table, 0, "obj_name", report::kObjectName);
  report::set_pair(table, 1, "Status", "Error");
  report::set_pair(table, 2, "LastError", "DNS_ERROR");
  const std::string one = report::build_notification_command(table, 1);
  // The search starts at "false," because the text before it has a " , " of its own, after 138.
  EXPECT_EQ(one.find(" , ", one.find("false,")), std::string::npos);  // no separator after the only pair
  // The count decides what is sent, not what the table holds: nid, type, pn1 and pv1 are the four
  // members, though three pairs are set.
  EXPECT_EQ(argument_of(one).size(), 4u);
  const auto three = argument_of(report::build_notification_command(table, 3));
  EXPECT_EQ(three["pv2"], "Error");
  EXPECT_EQ(three["pn3"], "LastError");
  EXPECT_EQ(three["pv3"], "DNS_ERROR");
}

TEST(Notification, TextsAreCut) {
  report::NotifTable table;
  // Two limits apply one after the other. set_pair cuts 300 characters to 255, and the six texts
  // then still come to 1530, more than the 1023 at which the whole command is cut.
  for (int i = 0; i < 3; ++i) report::set_pair(table, i, std::string(300, 'n'), std::string(300, 'v'));
  EXPECT_EQ(table[0].name.size(), 255u);
  EXPECT_EQ(table[0].value.size(), 255u);
  EXPECT_EQ(report::build_notification_command(table, 3).size(), 1023u);
}

TEST(Notification, RunsTheBusClientThroughTheShell) {
  TempDir dir;
  testsupport::write_file(dir / "ubus", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$UBUS_LOG\"\n",
                          0755);
  const std::string path = dir.path() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("UBUS_LOG", (dir / "log").c_str(), 1);
  report::NotifTable table;
  report::set_pair(table, 0, "obj_name", report::kObjectName);
  report::set_pair(table, 1, "Pid", "77");
  EXPECT_EQ(report::send_commandline_notification(table, 2), 0);
  const std::string log = testsupport::read_file(dir / "log");
  // The shell removes the single quotes, so the expected argument is the command without its
  // prefix and, below, without its last character. The double quotes inside must arrive unchanged.
  const std::string expected_json = report::build_notification_command(table, 2).substr(kPrefix.size());
  EXPECT_EQ(log, "call\nvelad\nnotify\n" + expected_json.substr(0, expected_json.size() - 1) + "\n");
}

// The shell starts as the daemon's own child but not with its signals: the
// daemon keeps SIGQUIT blocked outside its waits, catches it, and ignores
// SIGPIPE; the shell and the client see none of that, and lead a process
// group of their own, which a stop ends whole.
TEST(Notification, TheShellHasDefaultSignalsAndAGroupOfItsOwn) {
  TempDir dir;
  testsupport::write_file(dir / "ubus", "#!/bin/sh\ngrep -E '^Sig(Blk|Ign|Cgt):' /proc/$$/status > \"$UBUS_LOG\"\n"
                                        "echo \"$(cut -d' ' -f5 /proc/$$/stat) $$ $PPID\" >> \"$UBUS_LOG\"\n", 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("PATH", (dir.path() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("UBUS_LOG", (dir / "log").c_str(), 1);
    // As the daemon has them (daemon/loop.cc, common/wait.cc).
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    ::sigaction(SIGQUIT, &handler, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    ::sigprocmask(SIG_BLOCK, &quit, nullptr);
    testsupport::write_file(dir / "daemon.pgid", std::to_string(::getpgrp()));
    report::NotifTable table;
    report::set_pair(table, 0, "obj_name", report::kObjectName);
    ::_exit(report::send_commandline_notification(table, 1) == 0 ? 0 : 6);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = testsupport::read_file(dir / "log");
  auto mask = [&](const std::string& field) {
    const std::size_t at = log.find(field + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(log.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  const unsigned long long quit = 1ULL << (SIGQUIT - 1), pipe = 1ULL << (SIGPIPE - 1);
  EXPECT_EQ(mask("SigBlk") & quit, 0u) << log;
  EXPECT_EQ(mask("SigIgn") & (quit | pipe), 0u) << log;
  EXPECT_EQ(mask("SigCgt") & quit, 0u) << log;
  // The group is the shell's: the client's own pid, or its parent's where
  // the shell forked for it; not the daemon's.
  std::istringstream ids(log.substr(log.rfind("SigCgt")).substr(log.substr(log.rfind("SigCgt")).find('\n') + 1));
  long pgid = 0, pid = 0, parent = 0;
  ids >> pgid >> pid >> parent;
  EXPECT_TRUE(pgid == pid || pgid == parent) << log;
  EXPECT_NE(pgid, std::stol(testsupport::read_file(dir / "daemon.pgid"))) << log;
}

// The bus client's end is awaited, not polled for: a client that takes a
// second costs the daemon a few wake-ups, not one every 10 ms.
TEST(Notification, ASlowClientIsAwaitedWithoutPolling) {
#ifdef SYS_pidfd_open
  // Headers that define the call do not prove that the running kernel has it, so it is tried on
  // this very process. The descriptor is of no further use and is closed at once.
  if (const int probe = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)); probe >= 0)
    ::close(probe);
  else
    GTEST_SKIP() << "no pidfd on this kernel (before 5.3): the daemon looks at the client every 10 ms there";
#else
  GTEST_SKIP() << "no pidfd_open in this C library's headers: the daemon looks at the client every 10 ms";
#endif
  TempDir dir;
  testsupport::write_file(dir / "ubus", "#!/bin/sh\nsleep 1\n", 0755);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + saved_path).c_str(), 1);
  report::NotifTable table;
  report::set_pair(table, 0, "obj_name", report::kObjectName);
  // RUSAGE_THREAD counts the calling thread alone, so other threads of the test program cannot add
  // to the figure.
  rusage before {}, after {};
  ::getrusage(RUSAGE_THREAD, &before);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(report::send_commandline_notification(table, 1), 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::getrusage(RUSAGE_THREAD, &after);
  ::setenv("PATH", saved_path.c_str(), 1);
  // Shows that the call really stayed until the client ended; without this a call that returned at
  // once would pass the next check. The client sleeps for 1000 ms, and 100 ms are left as slack.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // Each sleep between two looks is a voluntary switch: a look every 10 ms over one second would
  // give about 100, far above this bound.
  EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 10) << "voluntary context switches while the client ran";
}

// A bus client that hangs while a stop is pending: the wait ends with the
// stop's grace and the client goes with all it started; once the grace is
// spent no client is started at all.
TEST(Notification, AStopGivesUpAHungClientAndStartsNoOther) {
  TempDir dir;
  // The client leaves its own child, a 30 second sleep, in the background and notes its process
  // id. Killing just the shell would leave that sleep running, which is what the end of the test
  // looks for.
  testsupport::write_file(dir / "ubus",
                          "#!/bin/sh\necho started >> \"$UBUS_LOG\"\nsleep 30 &\necho $! > \"$UBUS_LOG.sleep\"\nwait\n",
                          0755);
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + saved_path).c_str(), 1);
  ::setenv("UBUS_LOG", (dir / "log").c_str(), 1);
  report::NotifTable table;
  report::set_pair(table, 0, "obj_name", report::kObjectName);
  // A stop is simulated by setting the variable directly, without raising a signal. It is
  // process-wide, so it must be 0 again before another test waits for anything.
  common::pending_signal = SIGQUIT;
  const auto started = std::chrono::steady_clock::now();
  const int first = report::send_commandline_notification(table, 1);
  const auto waited = std::chrono::steady_clock::now() - started;
  const int second = report::send_commandline_notification(table, 1);
  // Measured from the same start as the first call, so this is the time of both together.
  const auto both = std::chrono::steady_clock::now() - started;
  common::pending_signal = 0;
  ::setenv("PATH", saved_path.c_str(), 1);

  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
  // The first call has to use up the grace, with 10 ms allowed for rounding. Both calls have to
  // fit into that one grace plus 300 ms, since the second must not wait for a client again.
  EXPECT_GE(waited, std::chrono::milliseconds(common::kStopGraceMs - 10));
  EXPECT_LT(both, std::chrono::milliseconds(common::kStopGraceMs + 300));
  EXPECT_EQ(testsupport::read_file(dir / "log"), "started\n");  // the second was never started
  const pid_t sleeper = std::stoi(testsupport::read_file(dir / "log.sleep"));
  // Killed with its shell; the init process reaps it.
  bool gone = false;
  // The kill and the reaping take effect a little after the call returns, so the process is looked
  // at up to 100 times, 10 ms apart, for about one second in all.
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(sleeper) + "/stat");
    // An empty text means that the process has left /proc. State Z, after the name in parentheses,
    // is a process that is dead but not yet reaped, and counts as gone too.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the client's sleep " << sleeper << " lives on";
}

// A shell that cannot be started (no process left under the user's limit)
// is said on standard error.
TEST(Notification, AClientThatCannotStartIsSaid) {
  TempDir dir;
  testsupport::write_file(dir / "ubus", "#!/bin/sh\nexit 0\n", 0755);
  ::chmod(dir.path().c_str(), 0755);  // a client there, for the user it runs as
  // The changed user, limit, PATH and standard error stay in a child, since a process that has
  // given up root cannot take it back. Exit codes 3 to 6 tell which step failed, and _exit keeps
  // the child from running the test program's own exit handlers and destructors.
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened before the user changes below: the directory is writable for its owner alone.
    if (std::freopen((dir / "stderr").c_str(), "w", stderr) == nullptr) ::_exit(3);
    ::setenv("PATH", dir.path().c_str(), 1);
    // Linux does not hold root to RLIMIT_NPROC, so root becomes an ordinary user first. The group
    // goes before the user, because after setuid the right to change the group is gone.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
    // With no process allowed, starting the shell fails with EAGAIN, the error whose text the
    // message must end with.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(5);
    report::NotifTable table;
    report::set_pair(table, 0, "obj_name", report::kObjectName);
    const int result = report::send_commandline_notification(table, 1);
    // _exit does not flush stdio, so anything still buffered would be missing from the file.
    std::fflush(stderr);
    ::_exit(result == -1 ? 0 : 6);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::read_file(dir / "stderr"),
            std::string("mrvnddns: cannot start the bus client: ") + std::strerror(EAGAIN) + "\n");
}

// A host without a bus client (a daemon run by hand): said once, not the
// shell's "ubus: not found" at every cycle; a client that turns up later
// is used.
TEST(Notification, NoClientOnPathIsSaidOnceAndALaterOneIsUsed) {
  TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  // A file of the right name that may not be executed must count as no client, just like the
  // second PATH entry, a directory that does not exist.
  testsupport::write_file(dir / "bin/ubus", "#!/bin/sh\necho \"$3\" >> \"$0.log\"\n", 0644);  // not executable
  // Run in a child, so that its PATH and its memory of having given the warning do not reach other
  // tests.
  const pid_t child = ::fork();
  if (child == 0) {
    if (std::freopen((dir / "stderr").c_str(), "w", stderr) == nullptr) ::_exit(3);
    ::setenv("PATH", (dir / "bin:" + dir / "none").c_str(), 1);
    report::NotifTable table;
    report::set_pair(table, 0, "obj_name", report::kObjectName);
    // 127 is the status a shell gives for a command it cannot find; the caller gets the same
    // number here. The chmod before the third call makes the client usable, so PATH has to be
    // looked through again.
    const int first = report::send_commandline_notification(table, 1);
    const int second = report::send_commandline_notification(table, 1);
    ::chmod((dir / "bin/ubus").c_str(), 0755);
    const int third = report::send_commandline_notification(table, 1);
    std::fflush(stderr);
    ::_exit(first == 127 && second == 127 && third == 0 ? 0 : 6);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::read_file(dir / "stderr"),
            "mrvnddns: warning: no bus client (ubus) on PATH: the bus is not notified (see mrvnddns(8))\n");
  // $3 is the word after "call velad", and the log lies beside the script because $0 is its path.
  // One line shows that the third call alone has started the client.
  EXPECT_EQ(testsupport::read_file(dir / "bin/ubus.log"), "notify\n");
}

// The status directory is a process-wide setting of the report code. SetUp points it at a
// directory of the test's own, and TearDown restores /tmp even where a test has changed it again,
// so later tests do not write into a directory that is gone.
class StatusFiles : public ::testing::Test {
 protected:
  void SetUp() override { report::set_status_directory(dir_.path()); }
  void TearDown() override { report::set_status_directory("/tmp"); }
  TempDir dir_;
};

TEST_F(StatusFiles, EachWriteReplacesTheWholeFileWithOneLine) {
  report::MorvaneDdns_ResponseUpdate("morvane", "first");
  report::MorvaneDdns_ResponseUpdate("morvane", "second");
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.log.morvane"), "second\n");
  // Quotes, $HOME, backquotes and a backslash would be altered if the text went through a shell,
  // and 400 characters would not fit a notification value. The file must hold the text unchanged
  // and uncut.
  const std::string odd = std::string(400, 'x') + " it's \"quoted\" $HOME `id` \\ back";
  report::MorvaneDdns_ResponseUpdate("morvane", odd);
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.log.morvane"), odd + "\n");
  report::MorvaneDdns_DateUpdate("14:05pm,03/07/2024");
  report::MorvaneDdns_ErrIdUpdate(12);
  // The two error numbers have separate files, ddns.errid and mrvnddns.errid, and a negative
  // number keeps its sign.
  report::MorvaneDdns_ErrIdUpdate_2(-3);
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.date"), "14:05pm,03/07/2024\n");
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.errid"), "12\n");
  EXPECT_EQ(testsupport::read_file(dir_ / "mrvnddns.errid"), "-3\n");
  struct stat info;
  ASSERT_EQ(::stat((dir_ / "ddns.errid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No temporary file is left beside them.
  int entries = 0;
  // Names beginning with a dot are counted too, so a hidden temporary file would show. The four
  // are the log, the date and the two error numbers.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) entries += entry.exists();
  EXPECT_EQ(entries, 4);
}

// The numbers of the state file, written out without snprintf: as
// snprintf writes them, for every magnitude and at both ends of the range.
TEST(Decimal, AsSnprintfWritesThem) {
  const long long numbers[] = {0,          7,          -7,         42,         -42,       999999999,
                               1000000000, 1799081087, 4294967295, 4294967296, 1000000009, -1000000000,
                               LLONG_MAX,  LLONG_MIN,  LLONG_MIN + 1};
  for (const long long number : numbers) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%lld", number);
    char written[common::kDecimalLimit];
    EXPECT_EQ(std::string(written, common::write_decimal(number, written)), expected);
    EXPECT_EQ(common::decimal(number), expected);
  }
}

// The daemon's own state file beside them: replaced whole, one line a key,
// read back as written; the login's texts on one line each, cut to what the
// login holds.
TEST_F(StatusFiles, TheStateFileReadsBackAsWritten) {
  const std::string long_host = std::string(130, 'h');
  const struct {
    report::StateValues written;
    std::string interface, host;  // as read back
  } cases[] = {
      {{"resting", 1766000000, 1766000120, 0, 4242, 123456789, "wan0", "home.example.net", "192.0.2.7", 1766000000},
       "wan0", "home.example.net"},
      {{"gave-up", 17, 0, 3, 1, 9223372036854775807, "w\na\x1bn", "h\nnow updating\r", "", 0}, "w?a?n",
       "h?now updating?"},
      {{"no-interface", 5, 0, 0, 9, 0, "", long_host.c_str(), "", 0}, "", std::string(127, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.now);
    report::write_daemon_state(c.written);
    const std::string text = testsupport::read_file(dir_ / "mrvnddns.state");
    EXPECT_EQ(testsupport::count_of(text, "\n"), 10) << text;
    report::DaemonState read;
    ASSERT_TRUE(report::parse_daemon_state(text, read)) << text;
    EXPECT_EQ(read.now, c.written.now);
    EXPECT_EQ(read.since, c.written.since);
    EXPECT_EQ(read.until, c.written.until);
    EXPECT_EQ(read.tries, c.written.tries);
    EXPECT_EQ(read.pid, c.written.pid);
    EXPECT_EQ(read.started, c.written.started);
    EXPECT_EQ(read.interface, c.interface);
    EXPECT_EQ(read.host, c.host);
    EXPECT_EQ(read.address, c.written.address);
    EXPECT_EQ(read.sent, c.written.sent);
  }
  struct stat info;
  ASSERT_EQ(::stat((dir_ / "mrvnddns.state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  const struct {
    std::string text;
    bool read;
  } texts[] = {
      {"now watching\nsince 5\npid 7\nlater 1\n", true},  // a key it does not know is passed over
      {"since 5\npid 7\n", false},
      {"now watching\nsince 5\n", false},
      {"now watching\nsince 5x\npid 7\n", false},
      {"now watching\nsince 5\npid 7\ntries 5000\n", false},
      {"", false},
  };
  for (const auto& t : texts) {
    report::DaemonState read;
    EXPECT_EQ(report::parse_daemon_state(t.text, read), t.read) << t.text;
  }
}

// A process's start as /proc tells it (field 22 of its stat line), which
// the state file records with the pid: read past the name, which anyone
// can make hold blanks and parentheses, and checked against the uptime at
// the start (both in clock ticks since the boot).
TEST(ProcessStart, ReadPastANameOfBlanksAndParentheses) {
  TempDir dir;
  const std::string name = dir / "a) 1 2 (b";  // comm "a) 1 2 (b"
  ASSERT_EQ(::symlink("/bin/sleep", name.c_str()), 0);
  auto uptime_ticks = [] {
    const std::string uptime = testsupport::read_file("/proc/uptime");
    return static_cast<long long>(std::stod(uptime) * static_cast<double>(::sysconf(_SC_CLK_TCK)));
  };
  const long long before = uptime_ticks();
  testsupport::Child sleeper({name, "5"}, dir / "out", dir / "err");
  const long long after = uptime_ticks();
  const std::string stat = "/proc/" + std::to_string(sleeper.pid()) + "/stat";
  for (int i = 0; i < 200 && testsupport::read_file(stat).find("(a) 1 2 (b)") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until the child has made its exec
  ASSERT_NE(testsupport::read_file(stat).find("(a) 1 2 (b)"), std::string::npos) << testsupport::read_file(stat);
  const long long started = report::process_start_time(sleeper.pid());
  EXPECT_GE(started, before - 1);
  EXPECT_LE(started, after + 1);
  EXPECT_GT(report::process_start_time(::getpid()), 0);
  sleeper.signal(SIGKILL);
  sleeper.wait_exit(5);
  EXPECT_EQ(report::process_start_time(sleeper.pid()), 0);  // gone
  EXPECT_EQ(report::process_start_time(0), 0);
  EXPECT_EQ(report::process_start_time(-1), 0);
}

TEST_F(StatusFiles, APlantedLinkIsReplacedNotFollowed) {
  testsupport::write_file(dir_ / "victim", "precious\n");
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "ddns.errid").c_str()), 0);
  report::MorvaneDdns_ErrIdUpdate(2);
  EXPECT_EQ(testsupport::read_file(dir_ / "victim"), "precious\n");
  struct stat info;
  // lstat looks at the name itself. With stat, a link that had survived would pass as the regular
  // file it points to.
  ASSERT_EQ(::lstat((dir_ / "ddns.errid").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.errid"), "2\n");
}

TEST_F(StatusFiles, AFailedWriteLeavesThePreviousFile) {
  report::MorvaneDdns_ErrIdUpdate(5);
  report::set_status_directory(dir_ / "missing");
  report::MorvaneDdns_ErrIdUpdate(6);
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.errid"), "5\n");
}

// A status file that cannot be replaced (here a directory that is gone, and
// a file another user planted in a sticky /tmp) is named once per cycle.
TEST_F(StatusFiles, FilesThatCannotBeReplacedAreNamedOnceWithTheReason) {
  testing::internal::CaptureStderr();
  // Failed writes are remembered until update_status_error names them. Calling it once with its
  // output thrown away clears what is left over, which would otherwise turn up in the text
  // compared below.
  report::update_status_error("Error", "DNS_ERROR", "home.example.net");  // what earlier tests left
  testing::internal::GetCapturedStderr();
  report::set_status_directory(dir_ / "missing");
  testing::internal::CaptureStderr();
  report::MorvaneDdns_ErrIdUpdate(6);
  report::MorvaneDdns_DateUpdate("14:05pm,03/07/2024");
  // The first call names both files in one line, in the order in which they failed; the second
  // finds nothing new and must stay silent.
  report::update_status_error("Error", "DNS_ERROR", "home.example.net");
  report::update_status_error("Error", "DNS_ERROR", "home.example.net");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mrvnddns: cannot replace the status files " + dir_ / "missing/ddns.errid" +
                " (No such file or directory), " + dir_ / "missing/ddns.date" + " (No such file or directory)\n");

  // The part above needs no rights and has been checked by now; only the rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another user";
  report::set_status_directory(dir_.path());
  // As in /tmp, anyone may create files here, but the sticky bit lets only a file's owner, the
  // directory's owner or root rename over it or remove it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  testsupport::write_file(dir_ / "ddns.log.morvane", "<b>fake success</b>\n");
  TempDir err;
  pid_t child = ::fork();
  if (child == 0) {
    // Opened while the child is still root, as the directory for it is root's.
    if (std::freopen((err / "stderr").c_str(), "w", stderr) == nullptr) ::_exit(3);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    report::MorvaneDdns_ResponseUpdate("morvane", "home.example.net updated successfully at now.");
    report::update_status_error("Updated", "NO_ERROR", "home.example.net");
    std::fflush(stderr);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The planted file belongs to root, so the sticky directory refuses the replacement with EPERM,
  // and the message gives that reason with the file's full path.
  EXPECT_EQ(testsupport::read_file(err / "stderr"), "mrvnddns: cannot replace the status files " +
                                                        dir_ / "ddns.log.morvane" + " (Operation not permitted)\n");
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.log.morvane"), "<b>fake success</b>\n");
}

// The paths are built in a fixed array: a status directory of up to 488
// characters holds the state file's temporary name
// (DIR/.mrvnddns.state.XXXXXX, 511 characters), a longer one is refused
// without a file made.
TEST_F(StatusFiles, AStatusDirectoryTooLongForAPathIsRefused) {
  std::string deep = dir_.path();
  while (deep.size() < 488) {
    deep += "/" + std::string(std::min<std::size_t>(200, 488 - deep.size() - 1), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep;
  }
  ASSERT_EQ(deep.size(), 488u);
  report::set_status_directory(deep);
  EXPECT_EQ(report::replace_status_file("mrvnddns.state", "now watching\n"), 0);
  EXPECT_EQ(testsupport::read_file(deep + "/mrvnddns.state"), "now watching\n");
  const std::string longer = deep + "e";  // a sibling of 489 characters
  ASSERT_EQ(::mkdir(longer.c_str(), 0755), 0);
  report::set_status_directory(longer);
  EXPECT_EQ(report::replace_status_file("mrvnddns.state", "now watching\n"), ENAMETOOLONG);
  EXPECT_TRUE(std::filesystem::is_empty(longer));
}

// Root running the daemon on another user's store gives that user the
// status files it makes, so that the user's daemon can replace them later
// in a sticky /tmp; what was at the name before is not touched.
TEST_F(StatusFiles, RootGivesTheFilesItMakesToTheStoresOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  testsupport::write_file(dir_ / "victim", "root's\n", 0600);
  // A hard link makes the status name and the victim one and the same file. Changing the owner or
  // the contents of what is found at that name would change the victim, so the new file has to
  // take the name instead.
  ASSERT_EQ(::link((dir_ / "victim").c_str(), (dir_ / "ddns.errid").c_str()), 0);
  report::set_status_owner(65534, 65534);
  report::MorvaneDdns_ErrIdUpdate(12);
  report::MorvaneDdns_ResponseUpdate("morvane", "as root");
  // -1 for both ids ends the handing over. The setting is process-wide, so it must not stay for
  // the tests that follow.
  report::set_status_owner(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  struct stat info {};
  for (const char* name : {"ddns.errid", "ddns.log.morvane"}) {
    ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << name;
    EXPECT_EQ(info.st_gid, 65534u) << name;
    EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
  }
  ASSERT_EQ(::stat((dir_ / "victim").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(testsupport::read_file(dir_ / "victim"), "root's\n");
  // The proof from the user's side: in this sticky directory the child can replace the two files
  // only because they are now its own.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    report::MorvaneDdns_ResponseUpdate("morvane", "as the daemon's user");
    report::MorvaneDdns_ErrIdUpdate(2);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.log.morvane"), "as the daemon's user\n");
  EXPECT_EQ(testsupport::read_file(dir_ / "ddns.errid"), "2\n");
}

TEST(Date, MatchesTheDateUtilityFormat) {
  const std::string before = testsupport::run({"date", "+%H:%M%P,%m/%d/%Y"}).out;
  const std::string date = report::MorvaneDdns_GetSystemDate();
  // The utility is asked before and after, so a minute that turns in between does no harm: with
  // 14:05 before and 14:06 after, either is accepted.
  const std::string after = testsupport::run({"date", "+%H:%M%P,%m/%d/%Y"}).out;
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d:\d\d(am|pm),\d\d/\d\d/\d{4})"))) << date;
  EXPECT_TRUE(date + "\n" == before || date + "\n" == after) << date << " vs " << before;
}

// A broken-down local time; month from 0, as std::tm counts.
std::tm local_time(int month, int day, int hour, int minute, int second, int year = 1900) {
  // Fields not set below are zero, among them the weekday and the daylight saving flag.
  std::tm local{};
  local.tm_mon = month;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // std::tm counts years from 1900, so 2024 is stored as 124. The default gives 0 and serves the
  // log records, which show no year.
  local.tm_year = year - 1900;
  return local;
}

// Written out without strftime's %P, which not every C library has.
TEST(Date, TwentyFourHourClockWithAmOrPm) {
  struct Row {
    int hour, minute, month, day, year;
    const char* text;
  };
  // The hour stays on the 24-hour clock and the suffix is added to it, so 14:05 is "14:05pm", not
  // "02:05pm". The suffix changes at 12:00, and midnight is "00:00am". Months count from 0, so 2
  // is printed as 03.
  const Row rows[] = {
      {0, 0, 0, 1, 2024, "00:00am,01/01/2024"},     {0, 59, 2, 7, 2024, "00:59am,03/07/2024"},
      {11, 59, 11, 31, 1999, "11:59am,12/31/1999"}, {12, 0, 5, 15, 2025, "12:00pm,06/15/2025"},
      {14, 5, 2, 7, 2024, "14:05pm,03/07/2024"},    {23, 59, 1, 29, 2028, "23:59pm,02/29/2028"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(report::format_system_date(local_time(row.month, row.day, row.hour, row.minute, 0, row.year)),
              row.text);
  }
}

// The zone is read again for every date: a router whose zone is changed
// must not go on showing the old one.
TEST(Date, FollowsAChangeOfTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may make the pointer from getenv invalid. Afterwards the pointer only
  // tells whether TZ was set at all: a TZ that was absent has to be removed again, as an empty one
  // is not the same as none.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC0", 1);
  const std::string utc = report::MorvaneDdns_GetSystemDate();
  ::setenv("TZ", "XST-12", 1);  // twelve hours east
  // In a POSIX zone text the sign is what is added to local time to get UTC, so -12 lies east of
  // it.
  const std::string east = report::MorvaneDdns_GetSystemDate();
  if (saved != nullptr)
    ::setenv("TZ", previous.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(utc.size(), east.size()) << utc << " " << east;
  // Adding 24 before the remainder keeps the difference positive across midnight: 20 in UTC and 08
  // in the east give (8 - 20 + 24) % 24 = 12.
  const int hours = (std::stoi(east.substr(0, 2)) - std::stoi(utc.substr(0, 2)) + 24) % 24;
  // If the minute has turned between the two calls, the hour may have turned with it, so the
  // difference is then not compared.
  if (utc.substr(3, 2) == east.substr(3, 2)) {  // not across a minute
    EXPECT_EQ(hours, 12) << utc << " " << east;
  }
}

// The bytes syslog() has always sent: the day padded with a blank, the
// time in the C locale's form, the tag, no newline.
TEST(LogRecord, BytesAsSyslogSendsThem) {
  struct Row {
    int month, day, hour, minute, second;
    const char* head;
  };
  // Day 7 takes two columns, hence the two blanks after Mar, while hours, minutes and seconds are
  // padded with zeros. Second 60 is the leap second that std::tm allows and is written as it
  // stands.
  const Row rows[] = {
      {2, 7, 14, 5, 9, "<174>Mar  7 14:05:09 "},
      {11, 24, 0, 0, 0, "<174>Dec 24 00:00:00 "},
      {0, 31, 23, 59, 60, "<174>Jan 31 23:59:60 "},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(report::log_record_bytes(local_time(row.month, row.day, row.hour, row.minute, row.second),
                                       "[Dynamic DNS] host name h registration successful,"),
              std::string(row.head) + "t Router operation: [Dynamic DNS] host name h registration successful,");
  }
}

TEST(LogRecord, FillsTheThreeStatusPairs) {
  report::update_status_error("Error", "DNS_ERROR", "home.example.net");
  // The call leaves its pairs in this shared table, where the object's name comes first and the
  // status and its error follow, the order in which the notification numbers them.
  const auto& pairs = report::notif_name_value;
  EXPECT_EQ(pairs[0].name, "obj_name");
  EXPECT_EQ(pairs[0].value, report::kObjectName);
  EXPECT_EQ(pairs[1].name, "Status");
  EXPECT_EQ(pairs[1].value, "Error");
  EXPECT_EQ(pairs[2].name, "LastError");
  EXPECT_EQ(pairs[2].value, "DNS_ERROR");
}

}  // namespace
