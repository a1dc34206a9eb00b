// dorvixctl beyond reading and writing objects: check (would the daemon
// run, what to fix), status (the last outcome in words), set-login's prompt
// and its registration object, store errors that name the file and the
// reason, and one daemon per store.
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/dorvix.h"
#include "store/objects.h"
#include "stand_in/stand_in.h"
#include "tests/router.h"
#include "tests/support.h"
#include "ctl/ctl.h"
#include "report/report.h"
#include "update/update.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(20000);
  }
  return true;
}

const std::string kPassword = "Zq7-ctl-secret pass";
const std::string kOemKey = testsupport::kTestOemKeyHex;

// ---- status: the outcome in words ---------------------------------------------------

TEST(Status, EveryFailureRowReadsBackWithItsClass) {
  for (const update::FailureOutcome& row : update::failure_outcomes()) {
    ctl::StatusFiles files;
    files.outcome = "the text of the row";
    files.errid = std::to_string(row.errid);
    // A row that leaves the second number alone finds an older one there.
    files.errid2 = std::to_string(row.errid2 >= 0 ? row.errid2 : 6);
    const auto lines = ctl::describe_outcome(files);
    ASSERT_GE(lines.size(), 2u) << row.errid;
    EXPECT_EQ(lines[0], "last outcome: failure: the text of the row");
    EXPECT_EQ(lines[1].rfind("error class: " + std::string(row.error_class) + " (outcome number " +
                                 std::to_string(row.errid),
                             0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[1].find("first-time account creation") != std::string::npos, row.errid2 < 0) << lines[1];
  }
}

TEST(Status, SuccessNothingYetAndNumbersNoRowWrites) {
  struct Case {
    ctl::StatusFiles files;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"h.example updated successfully at 14:05pm,03/07/2024.", "14:05pm,03/07/2024", "2", "8"},
       {"last outcome: success: h.example updated successfully at 14:05pm,03/07/2024.",
        "last success or unreachable provider: 14:05pm,03/07/2024"}},
      {{}, {"last outcome: none yet (no update has reached an outcome)"}},
      // Made by tmpfiles at boot: present and empty.
      {{"", "", "", ""}, {"last outcome: none yet (no update has reached an outcome)"}},
      {{"odd", std::nullopt, "99", std::nullopt},
       {"last outcome: failure with the unknown outcome number 99: odd"}},
      {{"odd", std::nullopt, "2x", std::nullopt}, {"last outcome: unreadable outcome number \"2x\""}},
      {{"odd", std::nullopt, "300", std::nullopt}, {"last outcome: unreadable outcome number \"300\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::describe_outcome(c.files), c.lines);
}

TEST(Status, PlainTextKeepsTheLinkAddress) {
  const struct {
    std::string html, plain;
  } cases[] = {
      {"you can <a href=\"http://x.example/login/?oem=mrvn\" target=\"_blank\" style=\"a\">click here</a> to login",
       "you can click here (http://x.example/login/?oem=mrvn) to login"},
      {"Unable to complete the job, reason: a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39;",
       "Unable to complete the job, reason: a & b <c> \"d\" 'e'"},
      {"plain $text \\ with 'quotes'", "plain $text \\ with 'quotes'"},
      {"cut <b>bold</b> and <unclosed", "cut bold and "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(update::plain_text(c.html), c.plain);
}

// ---- check, set-login, show: the binary on a store of its own -----------------------

class Ctl : public ::testing::Test {
 public:
  void SetUp() override {
    env_ = {{"DORVIX_STORE", dir_ / "store"}, {"MRVNDDNS_CONF", dir_ / "conf"}, {"PATH", std::getenv("PATH")}};
    write_conf("api_host = \"127.0.0.1\"  # the simulator\nlogin_url = http://127.0.0.1/login/?oem=mrvn\n"
               "oem_key = " + kOemKey + "\n");
  }
  void write_conf(const std::string& text, unsigned mode = 0600) { testsupport::write_file(dir_ / "conf", text, mode); }
  testsupport::RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testsupport::dorvixctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::run(argv, input, env_);
    EXPECT_EQ(result.out.find(kPassword), std::string::npos) << "the password was shown";
    EXPECT_EQ(result.out.find(kOemKey.substr(0, 16)), std::string::npos) << "the OEM key was shown";
    EXPECT_EQ(result.err.find(kPassword), std::string::npos) << "the password was shown";
    return result;
  }
  // A store the daemon could work with, its WAN port the loopback interface.
  void healthy(const std::string& wan = "lo") {
    ASSERT_EQ(ctl({"set-device", "--serial", "SN-1", "--mac", "02:00:00:00:00:01", "--firmware", "1.0"}).status, 0);
    ASSERT_EQ(ctl({"set-login", "--host", "h.example", "--email", "e@example.org", "--wan", wan}, kPassword + "\n")
                  .status,
              0);
  }
  // A directory holding a ubus, put first on PATH.
  void with_bus_client() {
    ::mkdir((dir_ / "bin").c_str(), 0755);
    testsupport::write_file(dir_ / "bin/ubus", "#!/bin/sh\nexit 0\n", 0755);
    env_["PATH"] = dir_ / "bin:" + env_["PATH"];
  }
  static bool has_line(const std::string& out, const std::string& start) {
    return out.rfind(start, 0) == 0 || out.find("\n" + start) != std::string::npos;
  }
  // Reads the pty into screen until it shows text count times (at most 5 s).
  static bool read_until(int master, std::string& screen, const std::string& text, int count = 1) {
    for (int i = 0; i < 100 && testsupport::count_of(screen, text) < count; ++i) {
      pollfd entry{master, POLLIN, 0};
      if (::poll(&entry, 1, 50) != 1) continue;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    return testsupport::count_of(screen, text) >= count;
  }
  // dorvixctl set-login on a new pty, run until its first prompt.
  void set_login_on_a_terminal(int& master, pid_t& child, std::string& screen) {
    child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string binary = testsupport::dorvixctl_binary();
      ::execl(binary.c_str(), binary.c_str(), "set-login", "--host", "h", "--email", "e", "--wan", "lo", nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(read_until(master, screen, "Password: ")) << screen;
  }
  // At set-login's prompt on the pty: types the password, and checks that
  // the process ends well, nothing echoed it and the store holds it.
  void type_password_at_the_prompt(int master, pid_t process, std::string& screen) {
    const std::string typed = kPassword + "\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ASSERT_TRUE(read_until(master, screen, "Password again: ")) << screen;
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    read_until(master, screen, "registration:");
    int status = 0;
    ASSERT_EQ(::waitpid(process, &status, 0), process);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(screen.find(kPassword), std::string::npos) << "echoed: " << screen;
    ::setenv("DORVIX_STORE", env_["DORVIX_STORE"].c_str(), 1);
    store::HeldLogin login;
    ASSERT_EQ(DorvixGetObj_DDNSMorvaneLogin(login.out()), 1);
    EXPECT_EQ(store::read_text(login.get(), store::kLoginPasswordOffset, store::kLoginPasswordSize), kPassword);
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(Ctl, CheckPassesOnAHealthyStoreAndNamesEachPart) {
  healthy();
  with_bus_client();
  const auto result = ctl({"check"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, "ok: settings: " + dir_ / "conf" + " (api_host 127.0.0.1, api_service 80)\n"
                        "ok: store: " + dir_ / "store" + "\n"
                        "ok: login: host h.example, e-mail e@example.org, password set, WAN interface lo\n"
                        "ok: registration: no client identity yet; first use creates the account (should_exist 0)\n"
                        "ok: device: serial SN-1, MAC 02:00:00:00:00:01, firmware 1.0\n"
                        "ok: WAN interface: lo, address 127.0.0.1\n"
                        "ok: api_host: 127.0.0.1 resolves to 127.0.0.1\n"
                        "ok: bus: client " + dir_ / "bin/ubus" + "\n"
                        "the daemon would run\n");
}

// Each mistake a new user made, what check says, and whether the daemon
// would still run.
TEST_F(Ctl, CheckNamesEachMistakeAndItsFix) {
  struct Case {
    const char* name;
    std::function<void(Ctl&)> arrange;
    std::vector<std::string> lines;  // each the start of a line of the output
    int status;
    std::string verdict;  // the start of the last line
  };
  const std::string kRuns = "the daemon would run", kStops = "the daemon would not run: ",
                    kIdle = "the daemon would run, but not work: ";
  const Case cases[] = {
      {"no store at all", [](Ctl&) {}, {"error: store: cannot read "}, 1, kStops},
      {"login but no registration object",
       [](Ctl& t) {
         t.healthy();
         ::unlink((t.env_["DORVIX_STORE"] + "/DDNSMorvaneRegisterD").c_str());
       },
       {"error: registration: none in the store, so the daemon would never register: dorvixctl set-login creates it"},
       1, kIdle},
      {"no device identity",
       [](Ctl& t) {
         ASSERT_EQ(t.ctl({"set-login", "--host", "h", "--email", "e", "--wan", "lo"}, kPassword + "\n").status, 0);
       },
       {"warning: device: no serial number: account creation sends the placeholder SN12345678",
        "warning: device: no WAN MAC address: account creation sends the placeholder 00:00:00:00:00:01",
        "warning: device: no firmware version"},
       0, kRuns},
      {"a wrong WAN interface",
       [](Ctl& t) { t.healthy("wan9"); },
       {"error: WAN interface: no interface wan9 on this host, so the daemon would wait for ever"},
       1, kIdle},
      {"a login_url that would break the web interface's page",
       [](Ctl& t) {
         t.healthy();
         t.write_conf("api_host = 127.0.0.1\nlogin_url = http://x/\"onclick=\"y\noem_key = " + kOemKey + "\n");
       },
       {"error: settings: CONF:2: login_url: must be an http:// or https:// address of at most 234 characters, "
        "without blanks, quotes, angle brackets or control characters"},
       1, kStops},
      {"settings with two errors and open to others",
       [](Ctl& t) {
         t.healthy();
         t.write_conf("api_host = 'unterminated\nlogin_url = http://x/\ncolour = blue\noem_key = " + kOemKey + "\n",
                      0644);
       },
       {"error: settings: " + std::string("CONF:1: api_host: unterminated quote (see mrvnddns.conf(5))"),
        "error: settings: CONF:3: unknown key colour", "error: settings: CONF: missing key api_host",
        "warning: settings: CONF: other users can read it although it holds the OEM key (mode 0644"},
       1, kStops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    env_["DORVIX_STORE"] = fresh / "store";
    write_conf("api_host = 127.0.0.1\nlogin_url = http://x/\noem_key = " + kOemKey + "\n");
    c.arrange(*this);
    const auto result = ctl({"check"});
    EXPECT_EQ(result.status, c.status) << result.out;
    for (std::string line : c.lines) {
      if (std::size_t at = line.find("CONF"); at != std::string::npos) line.replace(at, 4, dir_ / "conf");
      EXPECT_TRUE(has_line(result.out, line)) << "no line starting " << line << " in\n" << result.out;
    }
    EXPECT_TRUE(has_line(result.out, c.verdict)) << result.out;
  }
}

// Root checks as the store's owner, so a settings file only root can read
// is an error: the daemon could not read it either.
TEST_F(Ctl, CheckAsRootLooksWithTheDaemonsEyes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the store another owner";
  healthy();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir_ / "store").c_str(), 65534, 65534), 0);
  for (const char* name : {store::kLoginName, store::kRegisterName, store::kSerialName, store::kWanStatusName,
                           store::kFirmwareName})
    ASSERT_EQ(::chown((dir_ / "store/" + name).c_str(), 65534, 65534), 0);
  const auto result = ctl({"check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has_line(result.out, "checking as ")) << result.out;
  EXPECT_TRUE(has_line(result.out, "error: settings: " + dir_ / "conf" +
                                       ": cannot read the settings file: Permission denied (give it the daemon's "
                                       "group: chown root:nogroup " + dir_ / "conf" + "; chmod 0640 " + dir_ / "conf" +
                                       ") (see mrvnddns.conf(5))"))
      << result.out;
  EXPECT_TRUE(has_line(result.out, "the daemon would not run: 1 error")) << result.out;
  EXPECT_TRUE(has_line(result.out, "ok: login: host h.example")) << result.out;
  ASSERT_EQ(::chmod((dir_ / "conf").c_str(), 0644), 0);
  EXPECT_EQ(ctl({"check"}).status, 0);
}

TEST_F(Ctl, SetLoginCreatesAMissingRegistrationButNeverReplacesOne) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // set-registration arguments, none: no object
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"none", {}, "", "registration.id = \nregistration.key = (empty)\nregistration.should_exist = 0\n"},
      {"an identity", {"--id", "cid-7", "--should-exist", "1"}, "k-7\n",
       "registration.id = cid-7\nregistration.key = (set)\nregistration.should_exist = 1\n"},
      {"no identity, binding", {"--should-exist", "1"}, "",
       "registration.id = \nregistration.key = (empty)\nregistration.should_exist = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    env_["DORVIX_STORE"] = store / "store";
    if (!c.before.empty()) {
      std::vector<std::string> args{"set-registration"};
      args.insert(args.end(), c.before.begin(), c.before.end());
      ASSERT_EQ(ctl(args, c.key).status, 0);
    }
    const auto set = ctl({"set-login", "--host", "h", "--email", "e", "--wan", "lo"}, kPassword + "\n");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out.find("registration: none was stored") != std::string::npos, c.before.empty()) << set.out;
    EXPECT_NE(ctl({"show"}).out.find(c.shown), std::string::npos) << ctl({"show"}).out;
  }
}

// Fixing one field keeps the others: the interface alone, without the
// password again; the README's pipe keeps working; --password asks anew.
TEST_F(Ctl, SetLoginKeepsWhatIsLeftOut) {
  healthy();
  auto login = [&] { return ctl({"show"}).out.substr(0, ctl({"show"}).out.find("registration.")); };
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string shown;
  } cases[] = {
      {{"--wan", "eth1"}, "", "login.host = h.example\nlogin.email = e@example.org\nlogin.password = (set)\nlogin.wan = eth1\n"},
      {{"--host", "n.example", "--email", "f@example.org"}, "not read\n",
       "login.host = n.example\nlogin.email = f@example.org\nlogin.password = (set)\nlogin.wan = eth1\n"},
      {{"--password"}, "\n", "login.host = n.example\nlogin.email = f@example.org\nlogin.password = (empty)\nlogin.wan = eth1\n"},
      {{"--host", "h.example", "--email", "e@example.org", "--wan", "lo"}, kPassword + "\n",
       "login.host = h.example\nlogin.email = e@example.org\nlogin.password = (set)\nlogin.wan = lo\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"set-login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = ctl(args, c.input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(login(), c.shown) << c.args[0];
  }
  ::setenv("DORVIX_STORE", env_["DORVIX_STORE"].c_str(), 1);
  store::HeldLogin stored;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneLogin(stored.out()), 1);
  EXPECT_EQ(store::read_text(stored.get(), store::kLoginPasswordOffset, store::kLoginPasswordSize), kPassword);
}

// A change while a daemon runs on the store waits for its next start: said,
// with the command that restarts it.
TEST_F(Ctl, ChangesWhileTheDaemonRunsSayHowToRestartIt) {
  MRVN_ENTER_PRIVATE_TMP(dir_.path());
  // An interface that is not there: the daemon only waits.
  healthy("wan9");
  const std::string note = "the daemon running on " + dir_ / "store" + " reads the ";
  EXPECT_EQ(ctl({"set-login", "--wan", "wan9"}).out.find(note), std::string::npos);
  testsupport::Child daemon({testsupport::daemon_binary()}, dir_ / "out", dir_ / "err", env_);
  ASSERT_TRUE(eventually([&] { return ctl({"status"}).out.find("daemon: running on ") != std::string::npos; }, 5s));
  EXPECT_EQ(ctl({"set-login", "--wan", "wan9"}).out,
            note + "login only at its start: " + ctl::restart_command() + "\n");
  EXPECT_EQ(ctl({"set-registration", "--should-exist", "1"}).out,
            note + "registration only at its start: " + ctl::restart_command() + "\n");
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(3), 0);
}

TEST_F(Ctl, HelpGoesToStandardOutputAndAWrongWordIsNamed) {
  for (const char* help : {"--help", "-h", "help"}) {
    const auto result = ctl({help});
    EXPECT_EQ(result.status, 0) << help;
    EXPECT_EQ(result.out.rfind("usage: dorvixctl set-login ", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
  // A word it does not know is named before the usage.
  const std::string usage = ctl({"--help"}).out;
  const struct {
    std::vector<std::string> args;
    std::string named;
  } wrong[] = {
      {{"--helpful"}, "unknown command '--helpful'"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"status", "--jsn"}, "unexpected argument '--jsn'"},
      {{"status", "--json", "x"}, "unexpected argument 'x'"},
      {{"show", "all"}, "unexpected argument 'all'"},
      {{"--help", "me"}, "unexpected argument 'me'"},
  };
  for (const auto& c : wrong) {
    const auto result = ctl(c.args);
    EXPECT_EQ(result.status, 2) << c.named;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "dorvixctl: " + c.named + "\n" + usage);
  }
}

// Another user than root and the store's owner: every command says to run
// it as root, and check does not take its own rights for the daemon's.
TEST_F(Ctl, AnotherUserIsToldToRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dorvixctl as another user";
  healthy();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string store = dir_ / "store";
  auto as_nobody = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               testsupport::dorvixctl_binary()});
    return testsupport::run(args, input, env_);
  };
  const std::string fix = ": Permission denied: run dorvixctl as root (or as the store's owner, root)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"show"}, "dorvixctl: cannot read the store " + store + fix},
      {{"set-login", "--wan", "eth1"}, "dorvixctl: cannot write the store " + store + fix},
      {{"set-device", "--serial", "S"}, "dorvixctl: cannot write the store " + store + fix},
      {{"set-registration", "--should-exist", "1"}, "dorvixctl: cannot write the store " + store + fix},
  };
  for (const auto& c : cases) {
    const auto result = as_nobody(c.args);
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.err, c.err);
  }
  const auto checked = as_nobody({"check"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(has_line(checked.out, "unchecked: settings: cannot read " + dir_ / "conf" +
                                        " as this user (Permission denied): run dorvixctl check as root, which reads "
                                        "it as the daemon's user"))
      << checked.out;
  EXPECT_TRUE(has_line(checked.out, "unchecked: store: cannot read " + store + " as this user (Permission denied)"))
      << checked.out;
  EXPECT_EQ(checked.out.find("error:"), std::string::npos) << checked.out;
  EXPECT_TRUE(has_line(checked.out, "cannot tell whether the daemon would run: run dorvixctl check as root"))
      << checked.out;
}

// A terminal asks for a new password twice; two that differ change nothing.
TEST_F(Ctl, TwoPasswordsThatDifferChangeNothing) {
  int master = -1;
  pid_t child = -1;
  std::string screen;
  ASSERT_NO_FATAL_FAILURE(set_login_on_a_terminal(master, child, screen));
  ASSERT_EQ(::write(master, "one\n", 4), 4);
  ASSERT_TRUE(read_until(master, screen, "Password again: ")) << screen;
  ASSERT_EQ(::write(master, "two\n", 4), 4);
  read_until(master, screen, "nothing was changed");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(screen.find("dorvixctl: the two passwords differ; nothing was changed"), std::string::npos) << screen;
  EXPECT_EQ(ctl({"show"}).out.find("login.host"), std::string::npos) << "a login was written";
}

TEST_F(Ctl, StoreErrorsNameTheFileAndTheReason) {
  struct Case {
    std::string store;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;
  };
  const std::string missing = dir_ / "missing";
  const Case cases[] = {
      {missing, {"show"}, "", 1, "dorvixctl: cannot read the store " + missing + ": No such file or directory\n"},
      {"/proc/no-store", {"set-login", "--host", "h", "--email", "e", "--wan", "lo"}, "pw\n", 1,
       "dorvixctl: cannot write the login object /proc/no-store/DDNSMorvaneLogin: cannot create /proc/no-store: "},
      {"/proc/no-store", {"set-device", "--serial", "S"}, "", 1,
       "dorvixctl: cannot write the serial-number object /proc/no-store/SerialNumber: cannot create /proc/no-store: "},
      {dir_ / "store", {"set-login", "--host", "h", "--email", "e", "--wan", std::string(16, 'w')}, "pw\n", 2,
       "dorvixctl: wan is too long (at most 15 characters)\n"},
  };
  for (const auto& c : cases) {
    env_["DORVIX_STORE"] = c.store;
    const auto result = ctl(c.args, c.input);
    EXPECT_EQ(result.status, c.status) << c.args[0];
    EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
  }
  // An object present but unreadable is an error, one the store lacks is not.
  env_["DORVIX_STORE"] = dir_ / "store";
  healthy();
  EXPECT_EQ(ctl({"show"}).status, 0);
  testsupport::write_file(dir_ / "store/SerialNumber", "short", 0600);
  const auto shown = ctl({"show"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.out.find("serial = (unreadable)\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.err, "dorvixctl: cannot read the serial object " + dir_ / "store/SerialNumber" +
                           ": holds 5 bytes, not 64\n");
}

// On a terminal set-login prompts and the password is not echoed.
TEST_F(Ctl, SetLoginPromptsWithEchoOffOnATerminal) {
  int master = -1;
  pid_t child = -1;
  std::string screen;
  ASSERT_NO_FATAL_FAILURE(set_login_on_a_terminal(master, child, screen));
  type_password_at_the_prompt(master, child, screen);
}

// Ctrl-Z at the prompt: echo comes back for the shell while stopped, and
// goes off again on continuing (it used to stay on, showing the rest of the
// password). The pty's session leader plays the shell: dorvixctl runs as
// its foreground job, and the leader takes the terminal back when the job
// stops and gives it back with SIGCONT, as `fg` does.
TEST_F(Ctl, EchoStaysOffAcrossAStopAtThePrompt) {
  int master = -1;
  const pid_t shell = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    ::signal(SIGTTOU, SIG_IGN);
    int go[2];
    if (::pipe(go) != 0) ::_exit(120);
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(121);  // until it is the foreground job
      ::signal(SIGTTOU, SIG_DFL);
      const std::string binary = testsupport::dorvixctl_binary();
      ::execl(binary.c_str(), binary.c_str(), "set-login", "--host", "h", "--email", "e", "--wan", "lo", nullptr);
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(STDIN_FILENO, job);
    if (::write(go[1], "g", 1) != 1) ::_exit(122);
    for (;;) {
      int status = 0;
      if (::waitpid(job, &status, WUNTRACED) != job) ::_exit(123);
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      if (!WIFSTOPPED(status)) ::_exit(124);
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      struct termios mode {};
      ::tcgetattr(STDIN_FILENO, &mode);
      const std::string said = (mode.c_lflag & ECHO) != 0 ? "[stopped, echo on]\r\n" : "[stopped, echo off]\r\n";
      if (::write(STDOUT_FILENO, said.data(), said.size()) < 0) ::_exit(125);
      ::tcsetpgrp(STDIN_FILENO, job);
      ::kill(-job, SIGCONT);
    }
  }
  std::string screen;
  ASSERT_TRUE(read_until(master, screen, "Password: ")) << screen;
  ASSERT_EQ(::write(master, "\x1a", 1), 1);  // Ctrl-Z
  ASSERT_TRUE(read_until(master, screen, "[stopped, echo on]")) << "echo off for the shell: " << screen;
  // The prompt again once echo is off again.
  EXPECT_TRUE(read_until(master, screen, "Password: ", 2)) << screen;
  type_password_at_the_prompt(master, shell, screen);
}

// The unit in force, as systemctl tells it: PrivateTmp= hides the status
// files. Where systemctl is missing or cannot answer, nothing is said.
TEST_F(Ctl, CheckWarnsWhenTheUnitSetsPrivateTmp) {
  healthy();
  with_bus_client();
  const struct {
    std::string systemctl;  // the script's body; empty: none on PATH
    bool warned;
  } cases[] = {
      {"[ \"$*\" = 'show -p PrivateTmp mrvnddns' ] && echo PrivateTmp=yes", true},
      {"echo PrivateTmp=no", false},
      {"echo 'System has not been booted with systemd as init system (PID 1).' >&2; exit 1", false},
      {"sleep 30", false},  // a systemctl that hangs is given up
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemctl);
    ::unlink((dir_ / "bin/systemctl").c_str());
    if (!c.systemctl.empty()) testsupport::write_file(dir_ / "bin/systemctl", "#!/bin/sh\n" + c.systemctl + "\n", 0755);
    std::map<std::string, std::string> saved = env_;
    if (c.systemctl.empty()) env_["PATH"] = dir_ / "bin";  // no systemctl at all
    const auto result = ctl({"check"});
    env_ = saved;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(has_line(result.out, "warning: systemd unit: mrvnddns runs with PrivateTmp=yes, so its status files go "
                                   "to a /tmp of its own"),
              c.warned)
        << result.out;
  }
}

// ---- One daemon per store ------------------------------------------------------------

TEST_F(Ctl, ASecondDaemonRefusesAndAKilledOneLeavesNoLock) {
  MRVN_ENTER_PRIVATE_TMP(dir_.path());
  ::mkdir((dir_ / "store").c_str(), 0700);
  auto start = [&](const char* name) {
    return testsupport::Child({testsupport::daemon_binary()}, dir_ / (std::string(name) + ".out"),
                              dir_ / (std::string(name) + ".err"), env_);
  };
  auto daemon_line = [&] {
    const std::string out = ctl({"status"}).out;
    const std::size_t at = out.find("daemon: ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(daemon_line(), "daemon: not running on " + dir_ / "store");
  auto first = start("first");
  ASSERT_TRUE(eventually([&] { return daemon_line() == "daemon: running on " + dir_ / "store"; }, 5s));

  auto second = start("second");
  EXPECT_EQ(second.wait_exit(5), 1);
  EXPECT_EQ(second.err(), "mrvnddns: another mrvnddns is running on the store " + dir_ / "store" + "\n");
  EXPECT_EQ(first.wait_exit(0), -1) << "the first daemon ended";

  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_exit(3), 128 + SIGKILL);
  EXPECT_EQ(daemon_line(), "daemon: not running on " + dir_ / "store");
  auto third = start("third");
  ASSERT_TRUE(eventually([&] { return daemon_line() == "daemon: running on " + dir_ / "store"; }, 5s))
      << third.err();
  third.signal(SIGQUIT);
  EXPECT_EQ(third.wait_exit(3), 0);
}

// ---- check and status on a router ---------------------------------------------------------

class OnARouter : public routertest::Router {};

// The resolver kept to the namespace (a private hosts file, a name server on
// loopback where nothing listens): a name that does not resolve is an error.
TEST_F(OnARouter, CheckSeesTheWanPortAndAnApiHostThatDoesNotResolve) {
  auto result = ctl({"check"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("\nok: WAN interface: wan0, address 127.0.0.9\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nok: bus: client " + *dir_ / "bin/ubus\n"), std::string::npos) << result.out;

  testsupport::write_file(*dir_ / "hosts", "127.0.0.1 localhost\n");
  testsupport::write_file(*dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  ASSERT_EQ(::mount((*dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount((*dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  write_conf("provider.mrvnddns.test");
  result = ctl({"check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("\nerror: api_host: provider.mrvnddns.test does not resolve ("), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\nthe daemon would run, but not work: 1 error\n"), std::string::npos) << result.out;
}

// The line of out that starts with start, without its newline; "" when none.
std::string line_starting(const std::string& out, const std::string& start) {
  const std::size_t at = out.rfind(start, 0) == 0 ? 0 : out.find("\n" + start);
  if (at == std::string::npos) return "";
  const std::size_t begin = at == 0 ? 0 : at + 1;
  return out.substr(begin, out.find('\n', begin) - begin);
}

TEST_F(OnARouter, TellsTheOutcomeWhatItDoesNowTheIdentityAndTheDaemon) {
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now resting\n", 0) == 0; }, 5s));
  auto result = ctl({"status"});
  EXPECT_EQ(result.status, 0) << result.out;
  const std::string date = status("ddns.date").substr(0, status("ddns.date").size() - 1);
  const std::string id = routertest::json::parse(sim_->events().substr(0, sim_->events().find('\n')))["issued_id"];
  // The times of day are the state file's; their form is checked below.
  const std::string now = line_starting(result.out, "now: "), sent = line_starting(result.out, "address last sent: ");
  EXPECT_EQ(result.out, "last outcome: success: " + routertest::kHost + " updated successfully at " + date +
                            ".\nlast success or unreachable provider: " + date + "\n" + now + "\n" + sent +
                            "\nclient identity: stored (id " + id + ", key set)\ndaemon: running on " + *dir_ / "store" +
                            "\n");
  EXPECT_EQ(now.rfind("now: resting until ", 0), 0u) << now;
  EXPECT_EQ(now.substr(now.size() - 16), " after a success") << now;
  EXPECT_EQ(now.size(), std::string("now: resting until 12:34:56 after a success").size()) << now;
  EXPECT_EQ(sent.rfind("address last sent: 127.0.0.9 (at ", 0), 0u) << sent;

  // A status page builds on the same in JSON: numbers as numbers, null for
  // what is absent (a first use writes no second outcome number).
  const auto json = ctl({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  const auto object = routertest::json::parse(json.out);
  EXPECT_EQ(object["host"], routertest::kHost);
  EXPECT_EQ(object["text"], status("ddns.log.morvane").substr(0, status("ddns.log.morvane").size() - 1));
  EXPECT_EQ(object["class"], "success");
  EXPECT_EQ(object["errid"], 2);
  EXPECT_TRUE(object["errid2"].is_null());
  EXPECT_EQ(object["date"], date);
  EXPECT_EQ(object["now"], now.substr(5));
  EXPECT_EQ(object["state"], "resting");
  EXPECT_TRUE(object["since"].is_number_integer());
  EXPECT_EQ(object["until"].get<long long>() - object["since"].get<long long>(), 120);
  EXPECT_TRUE(object["tries"].is_null());
  EXPECT_EQ(object["running"], true);
  EXPECT_EQ(object["address"], "127.0.0.9");
  EXPECT_TRUE(object["sent"].is_number_integer());
  EXPECT_EQ(object["identity"], true);
  EXPECT_EQ(object["exit"], 0);
  EXPECT_EQ(object["files"]["ddns.errid"], routertest::json::parse(R"({"read":true,"problem":null})"));
  EXPECT_EQ(object["files"]["mrvnddns.errid"], routertest::json::parse(R"({"read":false,"problem":null})"));
  EXPECT_EQ(object["files"]["mrvnddns.state"], routertest::json::parse(R"({"read":true,"problem":null})"));
  EXPECT_EQ(json.out.find(password_), std::string::npos);

  // The provider now says the account does not exist; the next change is refused.
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(3s), 0);
  // The last state still names what the daemon kept up to date.
  EXPECT_NE(status("mrvnddns.state").find("\ninterface wan0\nhost " + routertest::kHost + "\n"), std::string::npos)
      << status("mrvnddns.state");
  const auto stopped = routertest::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(stopped["host"], routertest::kHost);
  EXPECT_EQ(stopped["now"], "not running: it was stopped");
  sim_->control("/sim/misbehave?mode=code&code=111&count=3");
  start_daemon();
  // The first daemon's two outcomes, the second one's start, its refusal.
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(4); }, 10s)) << trace();
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now retrying\n", 0) == 0; }, 5s));
  result = ctl({"status"});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.out.find("last outcome: failure: The email/account specified does not exist\n"
                            "error class: AUTHENTICATION_ERROR (outcome number 14, detail 4): the provider "
                            "refused the login: check the host name, e-mail and password (dorvixctl set-login)\n"
                            "last success or unreachable provider: " + date + "\n"),
            std::string::npos)
      << result.out;
  const std::string retrying = line_starting(result.out, "now: ");
  EXPECT_EQ(retrying.rfind("now: resting until ", 0), 0u) << retrying;
  EXPECT_EQ(retrying.substr(retrying.size() - 17), ", then try 2 of 3") << retrying;
  EXPECT_EQ(routertest::json::parse(ctl({"status", "--json"}).out)["class"], "refused");
  EXPECT_EQ(result.out.find(password_), std::string::npos);
}

// What the files hold reaches the JSON whole and escaped: a page or a
// script can take it as it is; a file that was not read says why.
TEST_F(OnARouter, StatusJsonCarriesTheFilesEscaped) {
  const std::string text = "Unable to complete the job, reason: \"quoted\" <b>bold</b> & \x1b[2J caf\xc3\xa9 \xff";
  testsupport::write_file("/tmp/ddns.log.morvane", text + "\n");
  testsupport::write_file("/tmp/ddns.errid", "18\n");
  testsupport::write_file("/tmp/mrvnddns.errid", "9\n");
  ASSERT_EQ(::symlink("/etc/hostname", "/tmp/ddns.date"), 0);
  const auto result = ctl({"status", "--json"});
  EXPECT_EQ(result.status, 3);  // no daemon
  for (const char c : result.out)
    EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&'))
        << static_cast<int>(c) << " in " << result.out;
  const auto object = routertest::json::parse(result.out);
  EXPECT_EQ(object["text"], "Unable to complete the job, reason: \"quoted\" <b>bold</b> & \x1b[2J caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(object["class"], "refused");
  EXPECT_EQ(object["errid"], 18);
  EXPECT_EQ(object["errid2"], 9);
  EXPECT_TRUE(object["date"].is_null());
  EXPECT_EQ(object["files"]["ddns.date"]["read"], false);
  // The C library's words for ELOOP, which differ between glibc and musl.
  EXPECT_EQ(object["files"]["ddns.date"]["problem"].get<std::string>().rfind("/tmp/ddns.date: ", 0), 0u)
      << object["files"]["ddns.date"];
  EXPECT_EQ(object["running"], false);
  EXPECT_EQ(object["state"], "not-running");
  EXPECT_EQ(object["address"], nullptr);
  EXPECT_EQ(object["exit"], 3);
}

// Three failed tries, and the daemon waits for the next address: status
// says that it gave up, and what brings the next try.
TEST_F(OnARouter, AGiveUpShowsUntilTheAddressChanges) {
  fast_pauses();
  start_simulator();
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
  sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + routertest::kEmail + "&host=" + routertest::kHost);
  sim_->control("/sim/misbehave?mode=code&code=111&count=3");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now gave-up\n", 0) == 0; }, 10s)) << trace();
  auto result = ctl({"status"});
  EXPECT_EQ(result.status, 4) << result.out;
  const std::string now = line_starting(result.out, "now: ");
  EXPECT_EQ(now.rfind("now: gave up at ", 0), 0u) << now;
  EXPECT_EQ(now.substr(std::string("now: gave up at 12:34:56").size()),
            " after 3 tries; only an address change or a restart (" + ctl::restart_command() +
                ") brings the next try")
      << now;
  auto object = routertest::json::parse(ctl({"status", "--json"}).out);
  EXPECT_EQ(object["state"], "gave-up");
  EXPECT_EQ(object["tries"], 3);
  EXPECT_EQ(object["class"], "refused");
  // It stays given up while the address stays (the loop looks every 30 s,
  // here every 30 ms), and a new address brings the next series.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(routertest::json::parse(ctl({"status", "--json"}).out)["state"], "gave-up");
  set_wan("127.0.0.10");
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now resting\n", 0) == 0; }, 10s)) << trace();
  result = ctl({"status"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(line_starting(result.out, "address last sent: ").rfind("address last sent: 127.0.0.10 (at ", 0), 0u)
      << result.out;
}

// Before any outcome: an interface that is not there yet, then one without
// an address; after the daemon: how it ended, in its own words, and in the
// service manager's where that knows.
TEST_F(OnARouter, SaysWhatItWaitsForAndHowItEnded) {
  fast_pauses();
  // A systemctl that cannot answer, as on a host without systemd.
  testsupport::write_file(*dir_ / "bin/systemctl", "#!/bin/sh\nexit 1\n", 0755);
  ASSERT_EQ(ctl({"set-login", "--wan", "wan9"}).status, 0);
  start_daemon();
  // The shim is the daemon's: dorvixctl's systemctl (a shell) goes without
  // it, which a musl build's shim would keep from starting.
  env_.erase("LD_PRELOAD");
  auto now_line = [&] { return line_starting(ctl({"status"}).out, "now: "); };
  ASSERT_TRUE(wait_until([&] { return now_line() == "now: waiting for wan9 to exist"; }, 5s)) << now_line();
  EXPECT_EQ(ctl({"status"}).status, 5);
  ip("link add wan9 type veth peer name wan9peer");
  ASSERT_TRUE(wait_until([&] { return now_line() == "now: waiting for wan9 to get an IPv4 address"; }, 5s))
      << now_line();
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(3s), 0);
  EXPECT_EQ(now_line(), "now: not running: it was stopped");
  auto result = ctl({"status"});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(line_starting(result.out, "no outcome and no daemon: "), "") << result.out;

  start_daemon();
  ASSERT_TRUE(wait_until([&] { return now_line() == "now: waiting for wan9 to get an IPv4 address"; }, 5s));
  daemon_->signal(SIGKILL);
  ASSERT_EQ(wait_daemon_exit(3s), 128 + SIGKILL);
  EXPECT_EQ(now_line(), "now: not running: it ended without a stop (killed, or it crashed); the system log may say why");

  // What systemd says of the unit, where it answers.
  const struct {
    std::string properties;
    std::string now;
  } units[] = {
      {"ActiveState=failed\nSubState=failed\nResult=start-limit-hit",
       "systemd gave up starting it (\"Start request repeated too quickly\"): journalctl -u mrvnddns says why; mend "
       "that, then systemctl reset-failed mrvnddns; systemctl start mrvnddns"},
      {"ActiveState=failed\nSubState=failed\nResult=exit-code\nExecMainCode=1\nExecMainStatus=1",
       "it ended with status 1 at its start (its settings, or a store another daemon holds): journalctl -u mrvnddns "
       "-p err says which"},
      {"ActiveState=activating\nSubState=auto-restart\nResult=signal\nExecMainCode=2\nExecMainStatus=9",
       "systemd starts it again shortly, after a failure (signal): journalctl -u mrvnddns says why"},
      {"ActiveState=inactive\nSubState=dead\nResult=success\nExecMainCode=1\nExecMainStatus=0",
       "stopped (systemctl start mrvnddns starts it)"},
  };
  for (const auto& unit : units) {
    testsupport::write_file(*dir_ / "bin/systemctl",
                            "#!/bin/sh\ncat <<'EOF'\nLoadState=loaded\n" + unit.properties + "\nEOF\n", 0755);
    EXPECT_EQ(now_line(), "now: not running: " + unit.now) << unit.properties;
  }
}

// Another user (a status page's CGI) cannot read the daemon's store: the
// state file still tells whether it runs and what it does, and the store's
// part says how to see it. --no-store gives root the same view.
TEST_F(OnARouter, AnotherUserSeesTheStateButNotTheStore) {
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now resting\n", 0) == 0; }, 10s)) << trace();
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((*dir_ / "store").c_str(), 0700), 0);
  auto as_nobody = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  testsupport::dorvixctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, "", env_);
  };
  const auto json = as_nobody({"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  const auto object = routertest::json::parse(json.out);
  EXPECT_EQ(object["running"], true);
  EXPECT_EQ(object["state"], "resting");
  EXPECT_EQ(object["host"], routertest::kHost);
  EXPECT_TRUE(object["identity"].is_null());
  const auto text = as_nobody({"status"});
  EXPECT_EQ(line_starting(text.out, "client identity: "),
            "client identity: unknown (cannot read the store " + *dir_ / "store" +
                ": Permission denied: run dorvixctl as root (or as the store's owner, root))")
      << text.out;
  EXPECT_EQ(line_starting(text.out, "daemon: "), "daemon: running (its state file says)") << text.out;

  // Root told to leave the store alone (a status page's CGI, which a web
  // server may run as root) sees what that user sees.
  const auto blind = ctl({"status", "--json", "--no-store"});
  EXPECT_EQ(blind.status, 0) << blind.err;
  const auto seen = routertest::json::parse(blind.out);
  for (const char* key : {"host", "running", "identity", "files"}) EXPECT_EQ(seen[key], object[key]) << key;
  EXPECT_EQ(routertest::json::parse(ctl({"status", "--json"}).out)["identity"], true);
  EXPECT_EQ(line_starting(ctl({"status", "--no-store"}).out, "client identity: "),
            "client identity: unknown (the store is not read: --no-store)");
}

// Where the store's lock is out of reach, the state file's pid and start
// name the daemon: a process that anyone may name mrvnddns, at the pid
// after the daemon has gone, is not it; nor is a pid alone, from the state
// file of an older daemon that recorded no start.
TEST_F(OnARouter, ALaterProcessNamedLikeTheDaemonAtItsPidIsNotIt) {
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now resting\n", 0) == 0; }, 10s)) << trace();
  const std::string resting = status("mrvnddns.state");
  daemon_->signal(SIGKILL);
  ASSERT_EQ(wait_daemon_exit(3s), 128 + SIGKILL);

  ::mkdir((*dir_ / "impostor").c_str(), 0755);
  ASSERT_EQ(::symlink("/bin/sleep", (*dir_ / "impostor/mrvnddns").c_str()), 0);
  testsupport::Child impostor({*dir_ / "impostor/mrvnddns", "30"}, *dir_ / "impostor.out", *dir_ / "impostor.err");
  const std::string comm = "/proc/" + std::to_string(impostor.pid()) + "/comm";
  ASSERT_TRUE(wait_until([&] { return testsupport::read_file(comm) == "mrvnddns\n"; }, 2s));
  const long long impostor_start = report::process_start_time(impostor.pid());
  ASSERT_GT(impostor_start, 0);
  // The killed daemon's state file, its pid now the impostor's.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string text = status("mrvnddns.state");
    const std::size_t at = text.find("\n" + key + " ") + 1, end = text.find('\n', at) + 1;
    return text.replace(at, end - at, value.empty() ? "" : key + " " + value + "\n");  // none: the line goes
  };
  testsupport::write_file("/tmp/mrvnddns.state", resting);
  testsupport::write_file("/tmp/mrvnddns.state", with("pid", std::to_string(impostor.pid())));
  const std::string later = status("mrvnddns.state");

  ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((*dir_ / "store").c_str(), 0700), 0);
  auto running_as_nobody = [&] {
    const auto result = testsupport::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          testsupport::dorvixctl_binary(), "status", "--json"},
                                         "", env_);
    return routertest::json::parse(result.out)["running"];
  };
  EXPECT_EQ(running_as_nobody(), false) << later;
  testsupport::write_file("/tmp/mrvnddns.state", with("started", ""));  // an older daemon's file
  EXPECT_EQ(running_as_nobody(), false) << status("mrvnddns.state");
  // The pair is what tells: with the impostor's own start it cannot be told apart.
  testsupport::write_file("/tmp/mrvnddns.state", later);
  testsupport::write_file("/tmp/mrvnddns.state", with("started", std::to_string(impostor_start)));
  EXPECT_EQ(running_as_nobody(), true) << status("mrvnddns.state");
}

}  // namespace
