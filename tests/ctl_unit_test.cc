// dorvixctl's commands run in the test's own process, so that a cross build
// runs them under emulation too: the registration record read as the daemon
// reads it on either byte order, and text from files shown with every
// control character escaped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/objects.h"
#include "stand_in/stand_in.h"
#include "tests/support.h"
#include "report/report.h"
#include "settings/settings.h"
#include "ctl/ctl.h"

namespace {

using testsupport::TempDir;

class CtlInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORVIX_STORE", (dir_ / "store").c_str(), 1);
    // Nothing to start: no bus client, no systemctl.
    ::mkdir((dir_ / "empty").c_str(), 0755);
    path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    ::mkdir((dir_ / "tmp").c_str(), 0755);
    testsupport::write_file(dir_ / "conf", "api_host = 127.0.0.1\nlogin_url = http://x/\noem_key = " +
                                               std::string(testsupport::kTestOemKeyHex) + "\n", 0600);
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }
  void store_login(const std::string& host, const std::string& wan) {
    unsigned char login[store::kLoginSize] = {};
    ASSERT_TRUE(store::write_text(login, store::kLoginHostOffset, store::kLoginHostSize, host));
    ASSERT_TRUE(store::write_text(login, store::kLoginUserOffset, store::kLoginUserSize, "e@example.org"));
    ASSERT_TRUE(store::write_text(login, store::kLoginPasswordOffset, store::kLoginPasswordSize, "pw"));
    ASSERT_TRUE(store::write_text(login, store::kLoginWanOffset, store::kLoginWanSize, wan));
    ASSERT_NE(DorvixSetObj_DDNSMorvaneLogin(login), 0);
  }
  // Standard output and error of one command.
  std::string output(const std::function<void()>& command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    command();
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }
  std::string show() {
    return output([] { ctl::show(); });
  }
  std::string status() {
    return output([&] { ctl::status(dir_ / "tmp"); });
  }
  std::string check() {
    return output([&] { ctl::check(dir_ / "conf"); });
  }
  TempDir dir_;
  std::string path_;
};

// dorvixctl used to read byte 260, the integer's high byte on a big-endian
// router, while the daemon reads its low byte.
TEST_F(CtlInProcess, EveryCommandReadsShouldExistAsTheDaemonDoes) {
  store_login("h.example", "lo");
  for (const int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    testsupport::store_registration("", "", flag);
    EXPECT_NE(show().find("registration.should_exist = " + std::to_string(flag) + "\n"), std::string::npos) << show();
    EXPECT_NE(status().find(flag != 0 ? "client identity: none yet; first use binds the existing account\n"
                                      : "client identity: none yet; first use creates the account\n"),
              std::string::npos)
        << status();
    EXPECT_NE(check().find(flag != 0 ? "first use binds the existing account (should_exist 1)\n"
                                     : "first use creates the account (should_exist 0)\n"),
              std::string::npos)
        << check();
  }
}

TEST(Printable, EscapesEveryControlCharacterAndKeepsTheRest) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text, <b>tags</b> & 'quotes' \\ kept", "plain text, <b>tags</b> & 'quotes' \\ kept"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\"},
      {std::string("nul\0tab\tcr\rlf\ndel\x7f", 18), "nul\\x00tab\\x09cr\\x0dlf\\x0adel\\x7f"},
      {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80", "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"csi \xc2\x9b and raw \x9b", "csi \\xc2\\x9b and raw \\x9b"},  // the C1 block, encoded or raw
      {"overlong \xe0\x82\x9b, cut \xe2\x82", "overlong \\xe0\\x82\\x9b, cut \\xe2\\x82"},
      {"\xff\xfe", "\\xff\\xfe"},
      // The code points that reorder or break what a terminal shows, as
      // code points: "Account OK created" is what U+202E made of this.
      {"Account \xe2\x80\xae" "detaerc KO\xe2\x80\xac", "Account \\u{202e}detaerc KO\\u{202c}"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u{2028}b\\u{2029}c"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8"
       "\xe2\x81\xa9",
       "\\u{200e}\\u{200f}\\u{61c}\\u{202a}\\u{202b}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"kept: \xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b", "kept: \xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::printable(c.text), c.shown) << c.shown;
}

// A provider message, a stored id and other texts from files with escape
// sequences that set a window title, clear the screen, write the clipboard
// and ring the bell: no command passes any control character on.
TEST_F(CtlInProcess, EveryCommandEscapesControlCharactersFromFiles) {
  store_login("h\x1b[2J.example", "l\x07o");
  testsupport::store_registration("cid\x1b]0;owned\x07", "key", 1);
  unsigned char serial[store::kSerialSize] = {};
  ASSERT_TRUE(store::write_text(serial, 0, sizeof serial, "SN\x1b]52;c;ZXZpbA==\x07"));
  ASSERT_NE(DorvixSetObj_SerialNumber(serial), 0);
  ASSERT_NE(Dorvix_Common_setFwVersion("1.0\x7f\xc2\x9b\xe2\x80\xae"), 0);
  testsupport::write_file(dir_ / "tmp/ddns.log.morvane",
                          "Unable to complete the job, reason: \x1b]0;owned\x07\x1b[2J\x1b]52;c;ZXZpbA==\x07<script>x</script>"
                          "\xe2\x80\xae\n");
  testsupport::write_file(dir_ / "tmp/ddns.errid", "14\n");
  testsupport::write_file(dir_ / "tmp/mrvnddns.errid", "4\n");
  testsupport::write_file(dir_ / "tmp/ddns.date", "\x1b[31m14:05pm\n");
  testsupport::write_file(dir_ / "conf", "api_host = 127.0.0.1\nlogin_url = http://x/\nco\x1blour = blue\n"
                                         "oem_key = " + std::string(testsupport::kTestOemKeyHex) + "\n", 0600);
  for (const auto& [name, out] : {std::pair{"show", show()}, {"status", status()}, {"check", check()}}) {
    SCOPED_TRACE(name);
    for (const char c : out)
      EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << static_cast<int>(c) << " in\n"
                                                                                     << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    EXPECT_NE(out.find("\\x1b"), std::string::npos) << out;
  }
  EXPECT_NE(status().find("reason: \\x1b]0;owned\\x07\\x1b[2J\\x1b]52;c;ZXZpbA==\\x07x\\u{202e}\n"), std::string::npos)
      << status();
  EXPECT_NE(show().find("login.host = h\\x1b[2J.example\n"), std::string::npos) << show();
  EXPECT_NE(show().find("firmware.version = 1.0\\x7f\\xc2\\x9b\\u{202e}\n"), std::string::npos) << show();
  EXPECT_NE(check().find("error: settings: " + dir_ / "conf" + ":3: unknown key co\\x1blour"), std::string::npos)
      << check();
}

// A status file root left in the sticky status directory (a manual run of
// an older daemon) cannot be replaced by the daemon's user: status names it
// and the fix; files of that user are no trouble.
TEST_F(CtlInProcess, StatusFlagsStatusFilesTheDaemonsUserCannotReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the store and the files owners";
  ::mkdir((dir_ / "store").c_str(), 0700);
  ASSERT_EQ(::chown((dir_ / "store").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir_ / "tmp").c_str(), 01777), 0);
  testsupport::write_file(dir_ / "tmp/ddns.errid", "2\n");
  testsupport::write_file(dir_ / "tmp/ddns.log.morvane", "home updated successfully at now.\n");
  ASSERT_EQ(::chown((dir_ / "tmp/ddns.log.morvane").c_str(), 65534, 65534), 0);
  const std::string path = dir_ / "tmp/ddns.errid";
  const passwd* user = ::getpwuid(65534);
  const std::string name = user != nullptr ? user->pw_name : "user id 65534";
  const std::vector<std::string> expected{
      path + " belongs to root, so the daemon (" + name + ") cannot replace it and every update says \"cannot replace the "
             "status files\": remove it as root (rm -f " + path + "); the daemon writes it anew at its next update"};
  EXPECT_EQ(ctl::unreplaceable_status_files(dir_ / "tmp"), expected);
  EXPECT_NE(status().find("stale status file: " + expected[0] + "\n"), std::string::npos) << status();
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ctl::unreplaceable_status_files(dir_ / "tmp"), std::vector<std::string>{});
  ASSERT_EQ(::chmod((dir_ / "tmp").c_str(), 0755), 0);
}

// A banned account is lifted, or explained, only on the provider's account
// page: status names it, from the settings where this caller may read them.
TEST_F(CtlInProcess, StatusGivesABannedAccountThePageToGoTo) {
  testsupport::write_file(dir_ / "tmp/ddns.log.morvane", "The email/account specified is banned by Morvane\n");
  testsupport::write_file(dir_ / "tmp/ddns.errid", "17\n");
  testsupport::write_file(dir_ / "tmp/mrvnddns.errid", "10\n");
  const std::string hint =
      "error class: MISCONFIGURATION_ERROR (outcome number 17, detail 10): the provider banned this account: log in "
      "to its account page (";
  const struct {
    std::string settings, page;
  } cases[] = {{dir_ / "conf", "http://x/"}, {dir_ / "unreadable", "the settings' login_url"}};
  for (const auto& c : cases) {
    settings::current = {};
    const std::string out = output([&] { ctl::status(dir_ / "tmp", false, c.settings); });
    EXPECT_NE(out.find("\n" + hint + c.page + ") to see why and what to do\n"), std::string::npos) << out;
  }
  settings::current = {};
}

// A daemon that ended at its start leaves no outcome: status says where to
// look, and only then.
TEST_F(CtlInProcess, StatusWithNoOutcomeAndNoDaemonSaysWhereToLook) {
  store_login("h.example", "lo");
  testsupport::store_registration("", "", 0);
  const std::string hint =
      "no outcome and no daemon: dorvixctl check says whether the daemon would run, and systemctl status mrvnddns "
      "(or the system log) why it stopped\n";
  EXPECT_NE(status().find("daemon: not running on " + dir_ / "store" + "\n" + hint), std::string::npos) << status();
  testsupport::write_file(dir_ / "tmp/ddns.errid", "");  // made by tmpfiles at boot
  EXPECT_NE(status().find(hint), std::string::npos) << status();
  testsupport::write_file(dir_ / "tmp/ddns.errid", "2\n");
  EXPECT_EQ(status().find("no outcome"), std::string::npos) << status();
}

// Each thing the daemon may be doing, in words; times are local.
TEST(Now, SaysWhatTheDaemonDoes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const long long at = 1766750400;  // 2025-12-26 12:00:00 UTC
  auto running = [](const std::string& now, long long since, long long until, int tries, const std::string& wan) {
    ctl::Now state;
    state.running = true;
    state.current = true;
    state.state = report::DaemonState{now, since, until, tries, 42, 4200, wan, "h.example", "192.0.2.1", since};
    return state;
  };
  const struct {
    ctl::Now now;
    std::string text, word;
  } cases[] = {
      {running("updating", at - 5, 0, 2, "wan0"), "updating (try 2 of 3, since 11:59:55)", "updating"},
      {running("resting", at, at + 120, 0, "wan0"), "resting until 12:02:00 after a success", "resting"},
      {running("retrying", at, at + 30, 1, "wan0"), "resting until 12:00:30, then try 2 of 3", "retrying"},
      {running("watching", at, 0, 0, "wan0"), "up to date; waiting for wan0's address to change", "watching"},
      {running("no-interface", at, 0, 0, "wan9"), "waiting for wan9 to exist", "no-interface"},
      {running("no-interface", at, 0, 0, ""), "waiting: the login names no WAN interface (dorvixctl set-login --wan IFNAME)",
       "no-interface"},
      {running("no-address", at, 0, 0, "ppp0"), "waiting for ppp0 to get an IPv4 address", "no-address"},
      {running("gave-up", at - 86400, 0, 3, "wan0"),
       "gave up at 2025-12-25 12:00:00 after 3 tries; only an address change or a restart (" + ctl::restart_command() +
           ") brings the next try",
       "gave-up"},
      {[] {
         ctl::Now state;
         state.running = false;
         state.not_running_why = "it was stopped";
         return state;
       }(),
       "not running: it was stopped", "not-running"},
      {[] {
         ctl::Now state;
         state.running = true;
         return state;
       }(),
       "running; it has not said what it does (no state file yet)", "unknown"},
      {[&] {
         ctl::Now state = running("watching", at, 0, 0, "wan0");
         state.current = false;  // the pid is another's
         return state;
       }(),
       "running; it has not said what it does (the state file is an earlier daemon's)", "unknown"},
      {ctl::Now{}, "unknown: no state file", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctl::describe_now(c.now, at), c.text);
    EXPECT_EQ(ctl::now_word(c.now), c.word) << c.text;
  }
  ::unsetenv("TZ");
  ::tzset();
}

// For scripts and monitoring: 0 only when the last outcome is a success and
// the daemon runs.
TEST(Now, ExitStatusOfStatus) {
  auto files = [](const char* errid, const char* errid2) {
    ctl::StatusFiles out;
    if (errid != nullptr) out.errid = errid;
    if (errid2 != nullptr) out.errid2 = errid2;
    return out;
  };
  auto now = [](std::optional<bool> running) {
    ctl::Now out;
    out.running = running;
    return out;
  };
  const struct {
    ctl::StatusFiles files;
    ctl::Now now;
    int status;
    std::string outcome;
  } cases[] = {
      {files("2", nullptr), now(true), 0, "success"},
      {files("2", "8"), now(false), 3, "success"},
      {files("12", "2"), now(true), 4, "unreachable"},
      {files("14", "4"), now(true), 4, "refused"},
      {files("18", "6"), now(true), 4, "refused"},  // a first use that failed, an older second number
      {files("", ""), now(true), 5, "none"},         // made empty by tmpfiles at boot
      {files(nullptr, nullptr), now(true), 5, "none"},
      {files("99", nullptr), now(true), 4, "unknown"},
      {files("2", nullptr), now(std::nullopt), 1, "success"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctl::status_exit(c.files, c.now), c.status) << c.outcome;
    EXPECT_EQ(ctl::outcome_class(c.files), c.outcome);
  }
}

// What a status page puts into its HTML or script as it is.
TEST(Json, StringsAreEscapedForAPageOrAScript) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {std::string("nul\0tab\tlf\n\x1b", 12), "\"nul\\u0000tab\\u0009lf\\u000a\\u001b\""},
      {"<a href='x'>&amp;</a>", "\"\\u003ca href=\\u0027x\\u0027\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80", "\"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"del\x7f c1\xc2\x9b", "\"del\\u007f c1\\u009b\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9 rlo\xe2\x80\xae isolate\xe2\x81\xa6",
       "\"ls\\u2028ps\\u2029 rlo\\u202e isolate\\u2066\""},
      {"bad \xff, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80",
       "\"bad \\ufffd, cut \\ufffd\\ufffd, overlong \\ufffd\\ufffd, surrogate \\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::json_string(c.text), c.json) << c.json;
}

// Firmware too: its get has no result, and an absent object once showed as
// an empty version.
TEST_F(CtlInProcess, ShowSaysMissingForEveryObjectTheStoreLacks) {
  ::mkdir((dir_ / "store").c_str(), 0700);
  EXPECT_EQ(show(), "login = (missing)\nregistration = (missing)\nwan_status = (missing)\nserial = (missing)\n"
                    "firmware = (missing)\n");
  ASSERT_NE(Dorvix_Common_setFwVersion(""), 0);
  EXPECT_NE(show().find("\nfirmware.version = \n"), std::string::npos) << show();
}

}  // namespace
