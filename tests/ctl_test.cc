// dorvixctl beyond reading and writing objects: check (would the daemon
// run, what to fix), status (the last outcome in words), set-login's prompt
// and its registration object, store errors that name the file and the
// reason, and one daemon per store.
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "store/objects.h"
#include "store/stand_in.h"
#include "tests/router.h"
#include "tests/support.h"
#include "tools/ctl.h"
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
  for (const auto& c : cases) EXPECT_EQ(ctl::plain_text(c.html), c.plain);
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
  // At set-login's prompt on the pty: types the password, and checks that
  // the process ends well, nothing echoed it and the store holds it.
  void type_password_at_the_prompt(int master, pid_t process, std::string& screen) {
    const std::string typed = kPassword + "\n";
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
  };
  const Case cases[] = {
      {"no store at all", [](Ctl&) {}, {"error: store: cannot read "}, 1},
      {"login but no registration object",
       [](Ctl& t) {
         t.healthy();
         ::unlink((t.env_["DORVIX_STORE"] + "/DDNSMorvaneRegisterD").c_str());
       },
       {"error: registration: none in the store, so the daemon would never register: dorvixctl set-login creates it"},
       1},
      {"no device identity",
       [](Ctl& t) {
         ASSERT_EQ(t.ctl({"set-login", "--host", "h", "--email", "e", "--wan", "lo"}, kPassword + "\n").status, 0);
       },
       {"warning: device: no serial number: account creation sends the placeholder SN12345678",
        "warning: device: no WAN MAC address: account creation sends the placeholder 00:00:00:00:00:01",
        "warning: device: no firmware version"},
       0},
      {"a wrong WAN interface",
       [](Ctl& t) { t.healthy("wan9"); },
       {"error: WAN interface: no interface wan9 on this host, so the daemon would wait for ever"},
       1},
      {"settings with two errors and open to others",
       [](Ctl& t) {
         t.healthy();
         t.write_conf("api_host = 'unterminated\nlogin_url = http://x/\ncolour = blue\noem_key = " + kOemKey + "\n",
                      0644);
       },
       {"error: settings: " + std::string("CONF:1: api_host: unterminated quote (see mrvnddns.conf(5))"),
        "error: settings: CONF:3: unknown key colour", "error: settings: CONF: missing key api_host",
        "warning: settings: CONF: other users can read it although it holds the OEM key (mode 0644"},
       1},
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
    EXPECT_TRUE(has_line(result.out, c.status == 0 ? "the daemon would run" : "the daemon would not run: "))
        << result.out;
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
                                       ": cannot read the settings file: Permission denied"))
      << result.out;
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
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    const std::string binary = testsupport::dorvixctl_binary();
    ::execl(binary.c_str(), binary.c_str(), "set-login", "--host", "h", "--email", "e", "--wan", "lo", nullptr);
    ::_exit(127);
  }
  std::string screen;
  ASSERT_TRUE(read_until(master, screen, "Password: ")) << screen;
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

// ---- The bus client stand-in ------------------------------------------------------------

// First on PATH, it hands the notification to a real client further on, or
// takes it quietly where there is none.
TEST(BusStandIn, PassesToARealClientOrTakesItQuietly) {
  TempDir dir;
  ::mkdir((dir / "stand-in").c_str(), 0755);
  ::mkdir((dir / "real").c_str(), 0755);
  testsupport::write_file(dir / "stand-in/ubus", testsupport::read_file(MRVN_SOURCE_DIR "/dist/ubus-stand-in"), 0755);
  testsupport::write_file(dir / "real/ubus", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$UBUS_LOG\"\n", 0755);
  const std::vector<std::string> notify{"sh", "-c", "ubus call velad notify '{\"nid\":  138 }'"};
  const std::string system_path = "/usr/bin:/bin";

  auto quiet = testsupport::run(notify, "", {{"PATH", dir / "stand-in:" + system_path}, {"UBUS_LOG", dir / "log"}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_FALSE(testsupport::exists(dir / "log"));

  auto passed = testsupport::run(notify, "", {{"PATH", dir / "stand-in:" + system_path + ":" + dir / "real"},
                                              {"UBUS_LOG", dir / "log"}});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(testsupport::read_file(dir / "log"), "call|velad|notify|{\"nid\":  138 }|");
}

// ---- One daemon per store ------------------------------------------------------------

TEST_F(Ctl, ASecondDaemonRefusesAndAKilledOneLeavesNoLock) {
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
  EXPECT_NE(result.out.find("\nthe daemon would not run: 1 error\n"), std::string::npos) << result.out;
}

TEST_F(OnARouter, TellsTheOutcomeTheIdentityAndTheDaemon) {
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();
  auto result = ctl({"status"});
  EXPECT_EQ(result.status, 0);
  const std::string date = status("ddns.date").substr(0, status("ddns.date").size() - 1);
  const std::string id = routertest::json::parse(sim_->events().substr(0, sim_->events().find('\n')))["issued_id"];
  EXPECT_EQ(result.out, "last outcome: success: " + routertest::kHost + " updated successfully at " + date +
                            ".\nlast success or unreachable provider: " + date + "\nclient identity: stored (id " +
                            id + ", key set)\ndaemon: running on " + *dir_ / "store" + "\n");

  // The provider now says the account does not exist; the next change is refused.
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(3s), 0);
  sim_->control("/sim/misbehave?mode=code&code=111&count=3");
  start_daemon();
  // The first daemon's two outcomes, the second one's start, its refusal.
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(4); }, 10s)) << trace();
  result = ctl({"status"});
  EXPECT_NE(result.out.find("last outcome: failure: The email/account specified does not exist\n"
                            "error class: AUTHENTICATION_ERROR (outcome number 14, detail 4): the provider "
                            "refused the login: check the host name, e-mail and password (dorvixctl set-login)\n"
                            "last success or unreachable provider: " + date + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find(password_), std::string::npos);
}

}  // namespace
