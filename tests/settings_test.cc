// The deployment settings file: what it accepts, and errors that name the
// file, the line and the key but never a value.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "tests/support.h"

namespace {

using testsupport::TempDir;

const std::string kKey = testsupport::kTestOemKeyHex;
const std::string kValid = "# provider\n\napi_host = api.example.net\nlogin_url = https://example.net/login/?oem=mrvn\n"
                           "oem_key = " + kKey + "\n";

TEST(Settings, ReadsKeysWithCommentsBlanksAndDefaults) {
  TempDir dir;
  testsupport::write_file(dir / "conf", kValid);
  settings::Settings settings;
  std::string error;
  ASSERT_TRUE(settings::load_settings(dir / "conf", settings, error)) << error;
  EXPECT_EQ(settings.api_host, "api.example.net");
  EXPECT_EQ(settings.api_service, "80");
  EXPECT_EQ(settings.login_url, "https://example.net/login/?oem=mrvn");
  // Two digits make one byte, in the order written. The key starts with 0011 and ends with f0, so
  // bytes 0, 1 and 31 would show a reversed key, swapped digits or a lost end.
  EXPECT_EQ(settings.oem_key[0], 0x00);
  EXPECT_EQ(settings.oem_key[1], 0x11);
  EXPECT_EQ(settings.oem_key[31], 0xf0);

  // Blanks around the line and none around the equals sign must still give 8080 alone. The
  // settings object holds 80 from the first load, so this also shows a later load replacing a
  // value.
  testsupport::write_file(dir / "conf", kValid + "  api_service=8080  \n");
  ASSERT_TRUE(settings::load_settings(dir / "conf", settings, error)) << error;
  EXPECT_EQ(settings.api_service, "8080");
}

// Each file must be refused with an error that holds its path directly followed by the expected
// text. A missing key belongs to no line, so that message carries no line number.
TEST(Settings, RejectsBadFilesNamingFileLineAndKey) {
  struct Case {
    std::string content, expected;
  };
  const std::string url = std::string(settings::kLoginUrlLimit + 1, 'u');
  // The two bad keys differ: the first has 63 digits, the second 64 characters of which the last,
  // g, is no digit. Where the expected text stops at a key's name, the wording of the reason is
  // left open.
  const Case cases[] = {
      {kValid + "colour = blue\n", ":6: unknown key colour"},
      {kValid + "just words\n", ":6: malformed line"},
      {kValid + "= 5\n", ":6: malformed line"},
      {"oem_key = " + kKey.substr(1) + "\n", ":1: oem_key: must be exactly 64 hexadecimal digits"},
      {"oem_key = " + kKey.substr(1) + "g\n", ":1: oem_key: must be exactly 64 hexadecimal digits"},
      {kValid + "api_service = 70000\n", ":6: api_service"},
      {kValid + "login_url = " + url + "\n", ":6: login_url"},
      {kValid + "api_host = two words\n", ":6: api_host"},
      {"api_host = h\noem_key = " + kKey + "\n", ": missing key login_url"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    testsupport::write_file(dir / "conf", c.content);
    settings::Settings settings;
    std::string error;
    EXPECT_FALSE(settings::load_settings(dir / "conf", settings, error)) << c.content;
    EXPECT_NE(error.find(dir / "conf" + c.expected), std::string::npos) << error;
    // The search starts at the key's second digit because two cases write the key without its
    // first. These 20 digits stand in the whole key and in the shortened one, so either would be
    // found.
    EXPECT_EQ(error.find(kKey.substr(1, 20)), std::string::npos) << "the key's value leaked: " << error;
  }
  std::string error;
  settings::Settings settings;
  EXPECT_FALSE(settings::load_settings(dir / "missing", settings, error));
  EXPECT_NE(error.find("missing: cannot read"), std::string::npos) << error;
}

// Values as users of key = value files write them: quoted, or followed by a
// comment. A "#" inside a word stays part of the value.
TEST(Settings, QuotedValuesAndInlineComments) {
  // A line that must load sets one of host and url; both empty means the file must be refused.
  struct Case {
    std::string line;  // the api_host or login_url line
    std::string host, url;
  };
  const std::string url = "login_url = http://x.example/login/?oem=mrvn\n";
  // After a closing quote a "#" starts a comment even with no blank before it. In an unquoted
  // value it needs a blank or tab in front, which is why #top stays in the address.
  const Case cases[] = {
      {"api_host = \"127.0.0.1\"\n", "127.0.0.1", ""},
      {"api_host = '127.0.0.1'\n", "127.0.0.1", ""},
      {"api_host=\"127.0.0.1\"# no blank before the comment\n", "127.0.0.1", ""},
      {"api_host = 127.0.0.1 # the simulator\n", "127.0.0.1", ""},
      {"api_host = 127.0.0.1\t# after a tab\n", "127.0.0.1", ""},
      {"api_host = \"127.0.0.1\"   # quoted and commented\r\n", "127.0.0.1", ""},
      {"login_url = http://x.example/login/?oem=mrvn#top\n", "", "http://x.example/login/?oem=mrvn#top"},
      {"login_url = \"http://x.example/a # b\"\n", "", ""},  // quoted: a blank and "#" kept, then refused
  };
  TempDir dir;
  for (const auto& c : cases) {
    const bool is_url = c.line.rfind("login_url", 0) == 0;
    // The line under test goes second, between the other two required keys, so its errors carry
    // :2: and a refusal cannot come from a missing key.
    testsupport::write_file(dir / "conf", (is_url ? "api_host = h\n" : url) + c.line + "oem_key = " + kKey + "\n");
    settings::Settings settings;
    std::string error;
    const bool loaded = settings::load_settings(dir / "conf", settings, error);
    if (c.host.empty() && c.url.empty()) {
      EXPECT_FALSE(loaded) << c.line;
      EXPECT_NE(error.find(":2: login_url: must be an http:// or https:// address"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(loaded) << c.line << error;
    if (!c.host.empty()) {
      EXPECT_EQ(settings.api_host, c.host) << c.line;
    }
    if (!c.url.empty()) {
      EXPECT_EQ(settings.login_url, c.url) << c.line;
    }
  }
}

// login_url goes into an attribute of the host-limit text that the web
// interface shows as HTML: anything that would end the attribute, open
// markup or is no web address is refused, naming the line.
TEST(Settings, RefusesALoginUrlThatWouldBreakTheHostLimitText) {
  // The value is written into the file as it stands. Quotes around the whole of it are file syntax
  // and let the blank through to the address check; the quote before onmouseover comes later and
  // is part of the address.
  const struct {
    std::string value;
    bool accepted;
  } cases[] = {
      {"https://x.example/login/?oem=mrvn&lang=en", true},
      {"http://127.0.0.1/login/?oem=mrvn", true},
      {"http://x.example/\"onmouseover=\"alert(1)", false},
      {"http://x.example/<b>", false},
      {"http://x.example/a>b", false},
      {"\"http://x.example/a b\"", false},  // a blank, quoted
      {"http://x.example/\x01", false},
      {"http://x.example/\x7f", false},
      {"ftp://x.example/login/", false},
      {"javascript:alert(1)", false},
      {"x.example/login/", false},
      {"http://", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    testsupport::write_file(dir / "conf", "api_host = h\nlogin_url = " + c.value + "\noem_key = " + kKey + "\n");
    settings::Settings settings;
    std::string error;
    EXPECT_EQ(settings::load_settings(dir / "conf", settings, error), c.accepted) << c.value;
    if (!c.accepted) {
      // Compared whole, so a change of wording or of the limit of 234 has to be made here too.
      EXPECT_EQ(error, dir / "conf" + ":2: login_url: must be an http:// or https:// address of at most 234 "
                                     "characters, without blanks, quotes, angle brackets or control characters");
    }
  }
}

// A router's root file system may have no services database: "http" is
// still port 80, and a name is looked up once, at load. Run in a mount
// namespace whose /etc/services is empty.
TEST(Settings, ServiceHttpWithoutTheServicesDatabase) {
  if (!testsupport::can_use_namespaces()) GTEST_SKIP() << "needs root and a mount namespace (run as root, as CI does)";
  TempDir dir;
  testsupport::write_file(dir / "empty", "");
  // The mounts change in a child, so this process keeps its own /etc/services for the last load
  // below. A failed EXPECT in the child would not reach the parent, so it reports by exit code: 10
  // for the setup, 11 for http, 12 for gopher.
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: first a separate namespace, then private mounts, then the empty file over
    // /etc/services. With shared propagation left on, that last mount could spread to the system's
    // own namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "empty").c_str(), "/etc/services", "none", MS_BIND, nullptr) != 0)
      ::_exit(10);
    settings::Settings settings;
    std::string error;
    testsupport::write_file(dir / "conf", kValid + "api_service = http\n");
    if (!settings::load_settings(dir / "conf", settings, error) || settings.api_service != "80") ::_exit(11);
    testsupport::write_file(dir / "conf", kValid + "api_service = gopher\n");
    if (settings::load_settings(dir / "conf", settings, error) || error.find(":6: api_service") == std::string::npos)
      ::_exit(12);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failure prints the raw wait status, which holds the exit code in its second byte: code 11
  // shows as 11 * 256 = 2816.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // With the database, a name is its port.
  testsupport::write_file(dir / "conf", kValid + "api_service = http\n");
  settings::Settings settings;
  std::string error;
  ASSERT_TRUE(settings::load_settings(dir / "conf", settings, error)) << error;
  EXPECT_EQ(settings.api_service, "80");
}

// The daemon's user may not read the file: the fix, as for one too open.
TEST(Settings, AFileTheDaemonCannotReadGetsItsFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  testsupport::write_file(dir / "conf", kValid, 0600);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid to another group is refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    settings::Settings settings;
    // With no group name given, the advice falls back on the process's numeric group, 65534; the
    // second call passes a name and must get it back in the chown.
    const auto errors = settings::settings_errors(dir / "conf", settings);
    const auto named = settings::settings_errors(dir / "conf", settings, "mrvnddns");
    const std::string path = dir / "conf";
    ::_exit(errors == std::vector<std::string>{path + ": cannot read the settings file: Permission denied (give it the "
                                                      "daemon's group: chown root:65534 " + path + "; chmod 0640 " +
                                               path + ")"} &&
                    named.size() == 1 && named[0].find("chown root:mrvnddns " + path) != std::string::npos
                ? 0
                : 11);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Reading goes on after an error: bad lines come first in file order, then the missing keys. A key
// whose line was refused counts as missing too, so api_host and login_url are each listed twice.
TEST(Settings, ListsEveryErrorWithItsReason) {
  TempDir dir;
  testsupport::write_file(dir / "conf", "api_host = \"unterminated\nlogin_url = 'x' y\noem_key = " + kKey +
                                            " # a comment\ncolour = blue\n");
  settings::Settings settings;
  const auto errors = settings::settings_errors(dir / "conf", settings);
  const std::vector<std::string> expected = {
      dir / "conf" + ":1: api_host: unterminated quote", dir / "conf" + ":2: login_url: text after the closing quote",
      dir / "conf" + ":4: unknown key colour", dir / "conf" + ": missing key api_host",
      dir / "conf" + ": missing key login_url"};
  EXPECT_EQ(errors, expected);

  ::mkdir((dir / "a-directory").c_str(), 0755);
  // Opening a directory for reading succeeds on Linux and the read fails, so the two paths cover
  // both ways a file can be unreadable. Each must give one error, without missing keys after it.
  const std::pair<std::string, std::string> unreadable[] = {
      {dir / "none", dir / "none: cannot read the settings file: No such file or directory"},
      {dir / "a-directory", dir / "a-directory: cannot read the settings file: Is a directory"}};
  for (const auto& [path, message] : unreadable)
    EXPECT_EQ(settings::settings_errors(path, settings), std::vector{message});
}

// The group's read bit is accepted, since the daemon reads the file through its group; the bits
// for others decide, and 0602 must be reported as a change, not a read.
TEST(Settings, WarnsWhenOtherUsersMayReadOrChangeTheFile) {
  TempDir dir;
  const std::string path = dir / "conf";
  const std::pair<unsigned, std::string> cases[] = {
      {0600, ""},
      {0640, ""},
      {0644, path + ": other users can read it although it holds the OEM key (mode 0644; chmod o-rwx " + path + ")"},
      {0602, path + ": other users can change it although it holds the OEM key (mode 0602; chmod o-rwx " + path + ")"},
  };
  for (const auto& [mode, warning] : cases) {
    testsupport::write_file(path, kValid, mode);
    // Octal output makes a failing case read as 644 rather than 420.
    EXPECT_EQ(settings::settings_permission_warning(path), warning) << std::oct << mode;
  }
  // A file that does not exist gets no warning here; settings_errors reports it.
  EXPECT_EQ(settings::settings_permission_warning(dir / "none"), "");
}

}  // namespace
