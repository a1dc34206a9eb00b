// The configuration store layer and dorvixctl: round trips at the platform's
// byte offsets, failed gets, torn writes, and secrets kept out of `show`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "store/dorvix.h"
#include "tests/support.h"

namespace {

using testsupport::run;
using testsupport::TempDir;

class Store : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DORVIX_STORE", store_.path().c_str(), 1); }
  testsupport::RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testsupport::dorvixctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
  }
  TempDir store_;
};

TEST_F(Store, DorvixctlRoundTripsEveryObjectAtItsOffsets) {
  ASSERT_EQ(ctl({"set-login", "--host", "home.example.net", "--email", "me@example.org", "--wan", "wan0"},
                "s3cret pass\n").status, 0);
  ASSERT_EQ(ctl({"set-device", "--serial", "SN_42", "--mac", "AA:BB:CC:DD:EE:FF", "--firmware", "1.0_7"}).status, 0);
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-9", "--should-exist", "1"}, "k3y-value\n").status, 0);

  dorvix::HeldLogin login;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneLogin(login.out()), 1);
  const auto* l = static_cast<const char*>(login.get());
  EXPECT_STREQ(l + 4, "home.example.net");
  EXPECT_STREQ(l + 133, "me@example.org");
  EXPECT_STREQ(l + 182, "s3cret pass");
  EXPECT_STREQ(l + 215, "wan0");

  dorvix::HeldRegistration reg;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneRegisterD(reg.out()), 1);
  const auto* r = static_cast<const char*>(reg.get());
  std::int32_t flag;
  std::memcpy(&flag, r + 260, 4);
  EXPECT_STREQ(r, "cid-9");
  EXPECT_STREQ(r + 129, "k3y-value");
  EXPECT_EQ(flag, 1);

  dorvix::HeldWanStatus wan;
  ASSERT_EQ(DorvixGetObj_Wan_InternetPort_Status(wan.out()), 1);
  EXPECT_STREQ(static_cast<const char*>(wan.get()) + 16, "AA:BB:CC:DD:EE:FF");
  unsigned char scratch[68];
  dorvix::HeldSerial serial;
  ASSERT_EQ(DorvixGetObj_SerialNumber(scratch, serial.out()), 1);
  EXPECT_STREQ(static_cast<const char*>(serial.get()), "SN_42");
  char firmware[64] = {};
  Dorvix_Common_getFwVersion(firmware, sizeof firmware);
  EXPECT_STREQ(firmware, "1.0_7");

  const auto shown = ctl({"show"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out,
            "login.host = home.example.net\nlogin.email = me@example.org\nlogin.password = (set)\nlogin.wan = wan0\n"
            "registration.id = cid-9\nregistration.key = (set)\nregistration.should_exist = 1\n"
            "wan_status.mac = AA:BB:CC:DD:EE:FF\nserial.number = SN_42\nfirmware.version = 1.0_7\n");
  EXPECT_EQ(shown.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.out.find("k3y-value"), std::string::npos);

  struct stat info;
  ASSERT_EQ(::stat((store_ / "DDNSMorvaneLogin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Store, ShouldExistAloneWritesAnEmptyIdentity) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-1"}, "key\n").status, 0);
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  const auto shown = ctl({"show"}).out;
  EXPECT_NE(shown.find("registration.id = \nregistration.key = (empty)\nregistration.should_exist = 1\n"),
            std::string::npos)
      << shown;
}

TEST_F(Store, MissingOrShortObjectsFailAndHandOutNothing) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_NE(DorvixGetObj_DDNSMorvaneLogin(&object), 1);
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(DorvixGetObj_DDNSMorvaneRegisterD(&object), 1);
  EXPECT_NE(DorvixGetObj_Wan_InternetPort_Status(&object), 1);
  unsigned char scratch[68];
  EXPECT_NE(DorvixGetObj_SerialNumber(scratch, &object), 1);
  char firmware[64] = "untouched";
  Dorvix_Common_getFwVersion(firmware, sizeof firmware);
  EXPECT_STREQ(firmware, "untouched");

  testsupport::write_file(store_ / "DDNSMorvaneRegisterD", std::string(263, 'x'));
  EXPECT_NE(DorvixGetObj_DDNSMorvaneRegisterD(&object), 1);
  EXPECT_EQ(object, nullptr);
  testsupport::write_file(store_ / "DDNSMorvaneRegisterD", std::string(265, 'x'));
  EXPECT_NE(DorvixGetObj_DDNSMorvaneRegisterD(&object), 1);
  const auto shown = ctl({"show"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.out.find("registration = (unreadable)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.err.find(store_ / "DDNSMorvaneRegisterD: holds 265 bytes, not 264"), std::string::npos) << shown.err;
}

TEST_F(Store, TextsAreBoundedByTheirFields) {
  // A host name that fills its field without a terminator must not run on
  // into the user name.
  std::string login(dorvix::kLoginSize, '\0');
  std::memset(login.data() + 4, 'h', 129);
  std::memcpy(login.data() + 133, "user", 4);
  testsupport::write_file(store_ / "DDNSMorvaneLogin", login, 0600);
  dorvix::HeldLogin held;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneLogin(held.out()), 1);
  EXPECT_EQ(dorvix::read_text(held.get(), 4, 129), std::string(128, 'h'));
  EXPECT_EQ(dorvix::read_text(held.get(), 133, 49), "user");
}

TEST_F(Store, AWriteInterruptedBeforeItsRenameLeavesTheOldObject) {
  ASSERT_EQ(ctl({"set-registration", "--id", "old-id"}, "old-key\n").status, 0);
  const std::string before = testsupport::read_file(store_ / "DDNSMorvaneRegisterD");
  pid_t child = ::fork();
  if (child == 0) {
    // The file size limit kills the writer with SIGXFSZ halfway through the
    // new object, before it can be renamed into place.
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    unsigned char record[dorvix::kRegisterSize];
    std::memset(record, 'n', sizeof record);
    DorvixSetObj_DDNSMorvaneRegisterD(record);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(testsupport::read_file(store_ / "DDNSMorvaneRegisterD"), before);
  dorvix::HeldRegistration reg;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneRegisterD(reg.out()), 1);
  EXPECT_STREQ(static_cast<const char*>(reg.get()), "old-id");
}

// A kill between a write's temporary file and its rename leaves a whole
// object behind; the next program that opens the store removes it, but not a
// temporary that a live writer holds, nor any other name.
TEST_F(Store, StaleTemporariesGoWhenTheStoreIsOpened) {
  const std::string stale = store_ / ".DDNSMorvaneRegisterD.Ab12Cd";
  const std::string live = store_ / ".DDNSMorvaneLogin.Zz9Yy8";
  const std::string kept[] = {store_ / ".DDNSMorvaneRegisterD.toolong7", store_ / "notes.DDNSMorvaneLogin.Ab12Cd",
                              store_ / ".SomethingElse.Ab12Cd"};
  testsupport::write_file(stale, std::string(dorvix::kRegisterSize, 'k'), 0600);
  testsupport::write_file(live, std::string(dorvix::kLoginSize, 'p'), 0600);
  for (const auto& path : kept) testsupport::write_file(path, "x", 0600);
  const int holder = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  ctl({"show"});
  EXPECT_FALSE(testsupport::exists(stale));
  EXPECT_TRUE(testsupport::exists(live));
  for (const auto& path : kept) EXPECT_TRUE(testsupport::exists(path)) << path;
  ::close(holder);

  // The writer killed halfway through its object, as in the test above.
  pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    unsigned char record[dorvix::kRegisterSize] = {};
    DorvixSetObj_DDNSMorvaneRegisterD(record);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  auto temporaries = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(store_.path()))
      count += entry.path().filename().string().rfind(".DDNSMorvaneRegisterD.", 0) == 0;
    return count;
  };
  EXPECT_EQ(temporaries(), 2);  // the one just left, and the too-long name
  ctl({"show"});
  EXPECT_EQ(temporaries(), 1);
}

// A FIFO, a device or a link at an object's name is a failed get, at once: a
// FIFO used to block the open for good.
TEST_F(Store, AnythingButARegularFileIsAFailedGet) {
  testsupport::store_registration("cid-1", "key-1", 1);
  const std::string object = store_ / "DDNSMorvaneRegisterD";
  const std::string moved = store_ / "elsewhere";
  ASSERT_EQ(::rename(object.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), object.c_str()), 0);  // a valid object behind the link
  void* held = nullptr;
  EXPECT_NE(DorvixGetObj_DDNSMorvaneRegisterD(&held), 1);
  EXPECT_EQ(held, nullptr);
  ASSERT_EQ(::unlink(object.c_str()), 0);
  ASSERT_EQ(::mkfifo(object.c_str(), 0600), 0);
  const auto shown = run({testsupport::dorvixctl_binary(), "show"}, "", {}, 5);
  EXPECT_NE(shown.status, 128 + SIGKILL) << "blocked on the FIFO";
  EXPECT_NE(DorvixGetObj_DDNSMorvaneRegisterD(&held), 1);
  EXPECT_EQ(held, nullptr);
}

// When the directory cannot be flushed after the rename, the object is in
// place: it counts as stored, and the failed flush is said.
TEST_F(Store, AFailedDirectorySyncAfterTheRenameStillCountsAsStored) {
  const char* asan = std::getenv("ASAN_OPTIONS");  // the sanitizer build: the shim may come first
  const auto result = run({testsupport::dorvixctl_binary(), "set-registration", "--id", "cid-2"}, "key-2\n",
                          {{"LD_PRELOAD", MRVN_FAILING_DIRECTORY_SYNC},
                           {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  EXPECT_EQ(result.status, 0) << result.err;
  // The C library's text for EIO: glibc's, or musl's where the suite runs a
  // musl build's dorvixctl (scripts/test --musl).
  const std::string said = "dorvix: DDNSMorvaneRegisterD stored, but syncing " + store_.path() + " failed: ";
  EXPECT_TRUE(result.err.find(said + "Input/output error\n") != std::string::npos ||
              result.err.find(said + "I/O error\n") != std::string::npos)
      << result.err;
  dorvix::HeldRegistration reg;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneRegisterD(reg.out()), 1);
  EXPECT_STREQ(static_cast<const char*>(reg.get()), "cid-2");
}

// A store kept for the daemon's own user stays its own when root writes.
TEST_F(Store, ObjectsTakeTheOwnerOfTheStoreDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the store another owner";
  ASSERT_EQ(::chown(store_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(ctl({"set-registration", "--id", "an-id"}, "a-key\n").status, 0);
  struct stat info {};
  ASSERT_EQ(::stat((store_ / "DDNSMorvaneRegisterD").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Store, DorvixctlRefusesValuesThatDoNotFitAndBadUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"set-login", "--host", std::string(128, 'h'), "--email", "e", "--wan", "wan0"}, "pw\n", 2,
       "host is too long (at most 127 characters)"},
      {{"set-login", "--host", "h", "--email", "e", "--wan", "wan0"}, std::string(33, 'p') + "\n", 2,
       "password is too long (at most 32 characters)"},
      {{"set-login", "--host", "h", "--email", std::string(49, 'e'), "--wan", "wan0"}, "pw\n", 2,
       "email is too long (at most 48 characters)"},
      {{"set-login", "--host", "h", "--email", "e", "--wan", "wan0"}, "", 2, "password is read from standard input"},
      {{"set-login", "--host", "h"}, "pw\n", 2, "usage:"},
      {{"set-registration", "--id", std::string(128, 'i')}, "k\n", 2, "id is too long (at most 127 characters)"},
      {{"set-registration", "--id", "i"}, std::string(64, 'k') + "\n", 2, "key is too long (at most 63 characters)"},
      {{"set-registration", "--should-exist", "2"}, "", 2, "takes 0 or 1"},
      {{"set-device", "--mac", "AA:BB:CC:DD:EE:FF:00"}, "", 2, "mac is too long (at most 17 characters)"},
      {{"set-device", "--serial", std::string(64, 's')}, "", 2, "serial is too long (at most 63 characters)"},
      {{"set-device", "--colour", "red"}, "", 2, "unexpected argument '--colour'"},
      {{"frobnicate"}, "", 2, "usage:"},
  };
  for (const auto& c : cases) {
    const auto result = ctl(c.args, c.input);
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  EXPECT_FALSE(testsupport::exists(store_ / "DDNSMorvaneLogin"));

  ::setenv("DORVIX_STORE", "/proc/no-such-store", 1);
  const auto failed = ctl({"set-registration", "--should-exist", "1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("cannot write the registration object"), std::string::npos);
}

}  // namespace
