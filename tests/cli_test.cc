// The real binary: its command line, its start-up announcement and SIGQUIT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testsupport::TempDir;

// The tests compare this text byte for byte, so its spelling must match what the daemon prints,
// once for each -D or --debug it parses.
const std::string kEnable = "Enable Debug flag to display debug messsage...\n";
const std::string kValidSettings =
    "# provider\n\napi_host = api.example.net\nlogin_url = https://example.net/login/?oem=mrvn\n"
    "oem_key = " + std::string(testsupport::kTestOemKeyHex) + "\n";

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    MRVN_ENTER_PRIVATE_TMP(dir_.path());
    testsupport::write_file(dir_ / "conf", "api_host = 127.0.0.1\nlogin_url = http://127.0.0.1/login/?oem=mrvn\n"
                                           "oem_key = " + std::string(testsupport::kTestOemKeyHex) + "\n");
    // Writes each argument on a line of its own. The redirection truncates the log, so it holds
    // the latest call only.
    testsupport::write_file(dir_ / "ubus", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$UBUS_LOG\"\n", 0755);
    env_ = {{"MRVNDDNS_CONF", dir_ / "conf"},
            {"DORVIX_STORE", dir_ / "store"},  // empty: no login, so the daemon only waits
            {"UBUS_LOG", dir_ / "ubus.log"},
            {"PATH", dir_.path() + ":" + std::getenv("PATH")}};
  }
  testsupport::Child start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::daemon_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Child(argv, dir_ / "out", dir_ / "err", env_);
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(CommandLine, OptionsThatEndTheProgram) {
  const std::string bin = testsupport::daemon_binary();
  // Carries the path the program was started by, so the cases must run this same binary string.
  const std::string try_line = "Try `" + bin + " -H' for more information\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // Whether standard error must hold something. Only its presence is checked, not its wording.
    bool parser_diagnostic;
  };
  // Options take effect as they are parsed: with -D before -Z the debug line is already out when
  // the bad option ends the program. An option that lacks its argument ends with the same line as
  // one that has it, but with a diagnostic as well.
  const Case cases[] = {
      {{"-H"}, "usage:   -D, --Enable Debug level\n\n", false},
      {{"-h", "x"}, try_line, false},
      {{"-i", "x"}, try_line, false},
      {{"-u", "x"}, try_line, false},
      {{"-R", "x"}, try_line, false},
      {{"-h"}, try_line, true},  // lacks its argument
      {{"--debug=1"}, try_line, true},
      {{"--bogus"}, try_line, true},
      {{"-D", "-Z"}, kEnable + try_line, true},
      {{"-D", "-H"}, kEnable + "usage:   -D, --Enable Debug level\n\n", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::run(argv, "", env_);
    // Even the usage text asked for with -H ends with status 1.
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(!result.err.empty(), c.parser_diagnostic) << c.args[0] << ": " << result.err;
  }
}

TEST_F(CommandLine, DebugRunsAnnouncesAndEndsOnSigquit) {
  // The last list shows that a repeated -D prints its line again and that a stray operand is
  // ignored.
  for (const auto& args : {std::vector<std::string>{"-D"}, {"--debug"}, {"-D", "-D", "extra-argument"}}) {
    auto daemon = start(args);
    const std::string starting = "mrvnddns starting...  \n";  // empty login settings
    // By this line the announcement has been made, so the output checked next is complete up to
    // there.
    ASSERT_TRUE(daemon.wait_for_output("Sleep 30 sec...\n", 10)) << daemon.out();
    const std::string enables = args.size() == 3 ? kEnable + kEnable : kEnable;
    // A search limited to position 0 is a prefix test. The pid and the rest of the call are left
    // to StartUpNotificationCarriesThePid.
    EXPECT_EQ(daemon.out().rfind(enables + starting + "Executing [ubus call velad notify", 0), 0u) << daemon.out();
    daemon.signal(SIGQUIT);
    EXPECT_EQ(daemon.wait_exit(3), 0);
    const std::string out = daemon.out();
    // 32 is the length of the expected last line, its newline included.
    EXPECT_EQ(out.substr(out.size() - 32), "received SIGQUIT, shutting down\n");
  }
}

TEST_F(CommandLine, WithoutDebugNothingIsPrintedAndSigquitStillEndsIt) {
  auto daemon = start({});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !testsupport::exists(dir_ / "ubus.log"); ++i) ::usleep(10000);
    return testsupport::exists(dir_ / "ubus.log");
  }());
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(3), 0);
  EXPECT_EQ(daemon.out(), "");
}

// `mrvnddns -D | logger` with the logger gone: the daemon goes on (a write
// to the pipe fails with EPIPE, which is nothing to report), and the bus
// client it starts gets SIGPIPE's default disposition back.
TEST_F(CommandLine, AClosedOutputPipeDoesNotEndTheDaemon) {
  testsupport::write_file(dir_ / "ubus", "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"$UBUS_LOG\"\n",
                          0755);
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open before there is a writer, and the writer needs a reader in
  // order to open. O_CLOEXEC keeps the read end out of the daemon, where it would hold the pipe
  // open after the close below.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  testsupport::Child daemon({testsupport::daemon_binary(), "-D"}, pipe, dir_ / "err", env_);
  ::close(reader);
  ASSERT_TRUE([&] {
    // Waits for content, not for the file: the shell creates the log before sed has written to it.
    for (int i = 0; i < 500 && testsupport::read_file(dir_ / "ubus.log").empty(); ++i) ::usleep(10000);
    return !testsupport::read_file(dir_ / "ubus.log").empty();
  }());
  ::usleep(500000);  // the daemon writes its next lines into the broken pipe
  EXPECT_EQ(daemon.wait_exit(0), -1) << "the daemon ended";
  // The mask is hexadecimal, with signal n at bit n - 1. SIGPIPE is 13, so a log of
  // 0000000000001000 would mean it was still ignored.
  const unsigned long ignored = std::stoul(testsupport::read_file(dir_ / "ubus.log"), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0u) << "the bus client inherited an ignored SIGPIPE";
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(3), 0);
}

// The daemon holds every secret in memory: it allows no core dump of itself,
// whatever limit it was started with.
TEST_F(CommandLine, NoCoreDumpHoldsItsMemory) {
  const std::string pattern = testsupport::read_file("/proc/sys/kernel/core_pattern");
  // After the script, sh takes the binary as $0 and the directory as $1. The cd makes a core with
  // a relative name land where the loop below looks, and exec keeps the pid, so the limits read
  // and the signal sent concern the daemon itself.
  testsupport::Child daemon({"/bin/sh", "-c", "cd \"$1\" && ulimit -c unlimited && exec \"$0\" -D",
                             testsupport::daemon_binary(), dir_.path()},
                            dir_ / "out", dir_ / "err", env_);
  ASSERT_TRUE(daemon.wait_for_output("Sleep 30 sec...\n", 10)) << daemon.out() << daemon.err();
  const std::string limits = testsupport::read_file("/proc/" + std::to_string(daemon.pid()) + "/limits");
  // Both columns, the soft and the hard limit, must be 0.
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size +0 +0 )"))) << limits;
  // SIGABRT dumps core by default, and the sanitizer build does not take
  // it over as it does SIGSEGV.
  daemon.signal(SIGABRT);
  // Death by a signal is reported as 128 plus its number, here 134.
  EXPECT_EQ(daemon.wait_exit(5), 128 + SIGABRT);
  if (pattern.empty() || pattern[0] == '|') GTEST_SKIP() << "cores go to a program here; the limit was checked";
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
}

TEST_F(CommandLine, StartUpNotificationCarriesThePid) {
  auto daemon = start({"-D"});
  ASSERT_TRUE(daemon.wait_for_output("Sleep 30 sec...\n", 10));
  const std::string log = testsupport::read_file(dir_ / "ubus.log");
  ASSERT_EQ(log.rfind("call\nvelad\nnotify\n", 0), 0u) << log;
  // Skips the 18 bytes checked above: 5 for "call", 6 for "velad" and 7 for "notify", newlines
  // included. The newline after the JSON is blank space to the parser.
  const auto json = nlohmann::json::parse(log.substr(18));
  EXPECT_EQ(json, nlohmann::json({{"nid", 138}, {"type", false}, {"pn1", "obj_name"},
                                  {"pv1", "Device.DynamicDNS.Client.1.Hostname.1."}, {"pn2", "Pid"},
                                  {"pv2", std::to_string(daemon.pid())}}));
  const std::string out = daemon.out();
  // The parsed comparison above ignores blanks and field order, so the exact text is checked here.
  EXPECT_NE(out.find("Executing [ubus call velad notify '{\"nid\":  138 , \"type\": false,  \"pn1\": \"obj_name\", "
                     "\"pv1\": \"Device.DynamicDNS.Client.1.Hostname.1.\"  ,  \"pn2\": \"Pid\", \"pv2\": \"" +
                     std::to_string(daemon.pid()) + "\"  }']\n"),
            std::string::npos)
      << out;
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(3), 0);
}

// A settings file others can read: the daemon warns and runs on.
TEST_F(CommandLine, SettingsThatOthersCanReadAreWarnedAboutAndTheDaemonRunsOn) {
  const TempDir& dir = dir_;
  testsupport::write_file(dir / "conf", kValidSettings, 0644);
  testsupport::Child daemon({testsupport::daemon_binary()}, dir / "out", dir / "err",
                            {{"MRVNDDNS_CONF", dir / "conf"}, {"DORVIX_STORE", dir / "store"}, {"PATH", dir.path()}});
  // Waits up to 2 s for one whole line, so that the comparison does not meet half a warning.
  for (int i = 0; i < 200 && daemon.err().find('\n') == std::string::npos; ++i) ::usleep(10000);
  EXPECT_EQ(daemon.err().rfind("mrvnddns: warning: " + dir / "conf" + ": other users can read it although", 0), 0u)
      << daemon.err();
  // -1 means that it was still running after 0.2 s.
  EXPECT_EQ(daemon.wait_exit(0.2), -1) << "the daemon ended";
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(3), 0);
}

// A bad settings file (or none): the daemon ends with status 1 and one line
// on standard error.
TEST_F(CommandLine, BadSettingsEndItWithStatusOneAndOneLine) {
  const TempDir& dir = dir_;
  testsupport::write_file(dir / "conf", "oem_key = " + std::string(testsupport::kTestOemKeyHex) + "0\n");
  auto result = testsupport::run({testsupport::daemon_binary()}, "", {{"MRVNDDNS_CONF", dir / "conf"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "mrvnddns: " + dir / "conf" + ":1: oem_key: must be exactly 64 hexadecimal digits\n");
  EXPECT_EQ(result.out, "");
  result = testsupport::run({testsupport::daemon_binary()}, "", {{"MRVNDDNS_CONF", dir / "none"}});
  EXPECT_EQ(result.status, 1);
  // Only the number of lines is checked for a file that does not exist, not the text.
  EXPECT_EQ(testsupport::count_of(result.err, "\n"), 1);
}

}  // namespace
