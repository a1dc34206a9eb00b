// The deployment settings file: what it accepts, and errors that name the
// file, the line and the key but never a value.
#include <gtest/gtest.h>

#include "api/api.h"
#include "tests/support.h"

namespace {

using testsupport::TempDir;

const std::string kKey = testsupport::kTestOemKeyHex;
const std::string kValid = "# provider\n\napi_host = api.example.net\nlogin_url = https://example.net/login/?oem=mrvn\n"
                           "oem_key = " + kKey + "\n";

TEST(Settings, ReadsKeysWithCommentsBlanksAndDefaults) {
  TempDir dir;
  testsupport::write_file(dir / "conf", kValid);
  api::Settings settings;
  std::string error;
  ASSERT_TRUE(api::load_settings(dir / "conf", settings, error)) << error;
  EXPECT_EQ(settings.api_host, "api.example.net");
  EXPECT_EQ(settings.api_service, "80");
  EXPECT_EQ(settings.login_url, "https://example.net/login/?oem=mrvn");
  EXPECT_EQ(settings.oem_key[0], 0x00);
  EXPECT_EQ(settings.oem_key[1], 0x11);
  EXPECT_EQ(settings.oem_key[31], 0xf0);

  testsupport::write_file(dir / "conf", kValid + "  api_service=8080  \n");
  ASSERT_TRUE(api::load_settings(dir / "conf", settings, error)) << error;
  EXPECT_EQ(settings.api_service, "8080");
}

TEST(Settings, RejectsBadFilesNamingFileLineAndKey) {
  struct Case {
    std::string content, expected;
  };
  const std::string url = std::string(api::kLoginUrlLimit + 1, 'u');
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
    api::Settings settings;
    std::string error;
    EXPECT_FALSE(api::load_settings(dir / "conf", settings, error)) << c.content;
    EXPECT_NE(error.find(dir / "conf" + c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find(kKey.substr(1, 20)), std::string::npos) << "the key's value leaked: " << error;
  }
  std::string error;
  api::Settings settings;
  EXPECT_FALSE(api::load_settings(dir / "missing", settings, error));
  EXPECT_NE(error.find("missing: cannot read"), std::string::npos) << error;
}

// The daemon itself ends with status 1 and one line on standard error.
TEST(Settings, DaemonEndsWithStatusOneOnABadFile) {
  TempDir dir;
  testsupport::write_file(dir / "conf", "oem_key = " + kKey + "0\n");
  auto result = testsupport::run({testsupport::daemon_binary()}, "", {{"MRVNDDNS_CONF", dir / "conf"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "mrvnddns: " + dir / "conf" + ":1: oem_key: must be exactly 64 hexadecimal digits\n");
  EXPECT_EQ(result.out, "");
  result = testsupport::run({testsupport::daemon_binary()}, "", {{"MRVNDDNS_CONF", dir / "none"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(testsupport::count_of(result.err, "\n"), 1);
}

}  // namespace
