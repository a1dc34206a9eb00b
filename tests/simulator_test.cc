// The provider simulator's command line: a key file it cannot use is named
// with what is wrong with it, never with the key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support.h"

namespace {

TEST(SimulatorCommandLine, KeyFileThatCannotServeSaysWhy) {
  testsupport::TempDir dir;
  const std::string form = " (the OEM key: 64 hexadecimal digits, as oem_key in the daemon's settings)\n";
  const std::string secretish = std::string(63, 'a') + "z";  // 64 characters, one not a digit
  struct Case {
    std::string content, expected;
  };
  const Case cases[] = {
      {"abc\n", dir / "key holds 3 characters, not 64" + form},
      {std::string(testsupport::kTestOemKeyHex) + "0\n", dir / "key holds 65 characters, not 64" + form},
      {secretish + "\n", dir / "key holds a character that is not a hexadecimal digit" + form},
      {"", dir / "key holds 0 characters, not 64" + form},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dir / "key", c.content, 0600);
    const auto result = testsupport::run(
        {testsupport::simulator_binary(), "--listen", "127.0.0.1:1", "--oem-key-file", dir / "key"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "mrvnddns-provider-sim: --oem-key-file: " + c.expected);
    EXPECT_EQ(result.err.find(secretish), std::string::npos);
  }
  const auto missing = testsupport::run(
      {testsupport::simulator_binary(), "--listen", "127.0.0.1:1", "--oem-key-file", dir / "none"});
  EXPECT_EQ(missing.err, "mrvnddns-provider-sim: --oem-key-file: cannot read " + dir / "none" +
                             ": No such file or directory\n");
  // Without a key file at all: the usage line.
  const auto usage = testsupport::run({testsupport::simulator_binary(), "--listen", "127.0.0.1:1"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("usage: mrvnddns-provider-sim --listen", 0), 0u) << usage.err;
}

// mrvnddns.conf(5) shows how to make a throwaway key file without openssl:
// the command as it stands there makes a file the simulator takes, and the
// settings line beside it holds the same key.
TEST(SimulatorCommandLine, TheManualsKeyFileWithoutOpensslServes) {
  testsupport::TempDir dir;
  const std::string manual = testsupport::read_file(MRVN_SOURCE_DIR "/doc/mrvnddns.conf.5");
  const std::string roff = "od \\-An \\-N32 \\-tx1 /dev/urandom | tr \\-d \\(aq \\en\\(aq > oem.key";
  ASSERT_NE(manual.find(roff + "\n"), std::string::npos) << "the command in the manual changed";
  const auto made = testsupport::run({"sh", "-c", "cd '" + dir.path() + "' && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > oem.key"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string key = testsupport::read_file(dir / "oem.key");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The simulator takes it, and serves.
  for (int port = 40000 + ::getpid() % 20000, tries = 0; tries < 20; ++port, ++tries) {
    testsupport::Child simulator({testsupport::simulator_binary(), "--listen", "127.0.0.1:" + std::to_string(port),
                                  "--oem-key-file", dir / "oem.key"},
                                 dir / "out", dir / "err");
    if (simulator.wait_for_output("listening on", 5)) return;
    ASSERT_EQ(simulator.err().find("oem-key-file"), std::string::npos) << simulator.err();  // else: the port was taken
  }
  FAIL() << "the simulator did not start on any port tried";
}

}  // namespace
