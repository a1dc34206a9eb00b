// The configuration store layer and dorvixctl: round trips at the platform's
// byte offsets, failed gets, torn writes, and secrets kept out of `show`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/admin.h"
#include "store/dorvix.h"
#include "store/objects.h"
#include "stand_in/stand_in.h"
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

  store::HeldLogin login;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneLogin(login.out()), 1);
  const auto* l = static_cast<const char*>(login.get());
  EXPECT_STREQ(l + 4, "home.example.net");
  EXPECT_STREQ(l + 133, "me@example.org");
  EXPECT_STREQ(l + 182, "s3cret pass");
  EXPECT_STREQ(l + 215, "wan0");

  store::HeldRegistration reg;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneRegisterD(reg.out()), 1);
  const auto* r = static_cast<const char*>(reg.get());
  std::int32_t flag;
  std::memcpy(&flag, r + 260, 4);
  EXPECT_STREQ(r, "cid-9");
  EXPECT_STREQ(r + 129, "k3y-value");
  EXPECT_EQ(flag, 1);

  store::HeldWanStatus wan;
  ASSERT_EQ(DorvixGetObj_Wan_InternetPort_Status(wan.out()), 1);
  EXPECT_STREQ(static_cast<const char*>(wan.get()) + 16, "AA:BB:CC:DD:EE:FF");
  unsigned char scratch[68];
  store::HeldSerial serial;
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

// Clearing a stored identity makes the next update create or bind the
// account anew: it takes --force.
TEST_F(Store, ShouldExistAloneClearsAStoredIdentityOnlyWithForce) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-1"}, "key\n").status, 0);
  const auto refused = ctl({"set-registration", "--should-exist", "1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "dorvixctl: the store holds a client identity (id cid-1); without --id this clears it, and "
                         "the next update then binds the account anew: add --force to clear it\n");
  EXPECT_NE(ctl({"show"}).out.find("registration.id = cid-1\n"), std::string::npos);
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1", "--force"}).status, 0);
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
  std::string login(store::kLoginSize, '\0');
  std::memset(login.data() + 4, 'h', 129);
  std::memcpy(login.data() + 133, "user", 4);
  testsupport::write_file(store_ / "DDNSMorvaneLogin", login, 0600);
  store::HeldLogin held;
  ASSERT_EQ(DorvixGetObj_DDNSMorvaneLogin(held.out()), 1);
  EXPECT_EQ(store::read_text(held.get(), 4, 129), std::string(128, 'h'));
  EXPECT_EQ(store::read_text(held.get(), 133, 49), "user");
}

// A writer of a registration object filled with `fill`, killed by SIGXFSZ
// 100 bytes into it; its wait status.
int cut_off_writer(unsigned char fill) {
  return testsupport::with_file_size_limit(100, false, [fill] {
    unsigned char record[store::kRegisterSize];
    std::memset(record, fill, sizeof record);
    DorvixSetObj_DDNSMorvaneRegisterD(record);
    return 0;
  });
}

TEST_F(Store, AWriteInterruptedBeforeItsRenameLeavesTheOldObject) {
  ASSERT_EQ(ctl({"set-registration", "--id", "old-id"}, "old-key\n").status, 0);
  const std::string before = testsupport::read_file(store_ / "DDNSMorvaneRegisterD");
  // The file size limit kills the writer with SIGXFSZ halfway through the
  // new object, before it can be renamed into place.
  const int status = cut_off_writer('n');
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(testsupport::read_file(store_ / "DDNSMorvaneRegisterD"), before);
  store::HeldRegistration reg;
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
  testsupport::write_file(stale, std::string(store::kRegisterSize, 'k'), 0600);
  testsupport::write_file(live, std::string(store::kLoginSize, 'p'), 0600);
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
  ASSERT_TRUE(WIFSIGNALED(cut_off_writer(0)));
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
  // The stand-in says it through the log module, under the program's name.
  const std::string said = "dorvixctl: dorvix: DDNSMorvaneRegisterD stored, but syncing " + store_.path() + " failed: ";
  EXPECT_TRUE(result.err.find(said + "Input/output error\n") != std::string::npos ||
              result.err.find(said + "I/O error\n") != std::string::npos)
      << result.err;
  store::HeldRegistration reg;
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
      {{"set-login", "--host", "h"}, "pw\n", 2, "no login is stored yet: give --host, --email and --wan"},
      {{"set-login"}, "pw\n", 2, "usage:"},
      {{"set-registration", "--force"}, "", 2, "usage:"},
      {{"set-registration", "--id", std::string(128, 'i')}, "k\n", 2, "id is too long (at most 127 characters)"},
      {{"set-registration", "--id", "i"}, std::string(64, 'k') + "\n", 2, "key is too long (at most 63 characters)"},
      {{"set-registration", "--should-exist", "2"}, "", 2, "takes 0 or 1"},
      {{"set-device", "--mac", "AA:BB:CC:DD:EE:FF:00"}, "", 2, "mac is too long (at most 17 characters)"},
      {{"set-device", "--serial", std::string(64, 's')}, "", 2, "serial is too long (at most 63 characters)"},
      {{"set-device", "--colour", "red"}, "", 2, "unexpected argument '--colour'"},
      {{"frobnicate"}, "", 2, "dorvixctl: unknown command 'frobnicate'\nusage: "},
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

// Every program's first use of a store cleans up stale temporaries. It used
// to take a live writer's file between its creation and its lock, and the
// writer's rename then failed: a write must never fail for another process
// opening the store. On a memory file system, where flushes cost nothing, so
// that writes and clean-ups meet often.
TEST(StoreRace, WritesNeverFailWhileOtherProgramsOpenTheStore) {
  char made[] = "/dev/shm/mrvn-store-race-XXXXXX";
  const char* shm = ::mkdtemp(made);
  TempDir fallback;
  const std::string dir = shm != nullptr ? shm : fallback.path();
  ::setenv("DORVIX_STORE", dir.c_str(), 1);
  constexpr int kWrites = 20000;
  constexpr auto kTimeBound = std::chrono::seconds(20);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    int failures = 0, writes = 0;
    const auto end = std::chrono::steady_clock::now() + kTimeBound;
    unsigned char record[store::kRegisterSize] = {};
    for (; writes < kWrites && std::chrono::steady_clock::now() < end; ++writes) {
      record[0] = static_cast<unsigned char>('a' + writes % 26);
      failures += DorvixSetObj_DDNSMorvaneRegisterD(record) == 0;
    }
    const int counts[2] = {writes, failures};
    ::_exit(::write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 1);
  }
  std::vector<pid_t> openers;
  for (int i = 0; i < 3; ++i) {
    const pid_t opener = ::fork();
    if (opener == 0) {
      for (;;) {  // each a new program's first use of the store, until killed
        const pid_t use = ::fork();
        if (use == 0) {
          void* object = nullptr;
          if (DorvixGetObj_DDNSMorvaneLogin(&object) == 1) DorvixFreeObj_DDNSMorvaneLogin(object);
          ::_exit(0);
        }
        ::waitpid(use, nullptr, 0);
      }
    }
    openers.push_back(opener);
  }
  int counts[2] = {0, -1};
  const ssize_t got = ::read(report[0], counts, sizeof counts);
  ::waitpid(writer, nullptr, 0);
  for (const pid_t opener : openers) {
    ::kill(opener, SIGKILL);
    ::waitpid(opener, nullptr, 0);
  }
  ::close(report[0]);
  ::close(report[1]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof counts));
  testsupport::record_figure("store_race_writes", counts[0]);
  testsupport::record_figure("store_race_failures", counts[1]);
  EXPECT_GE(counts[0], 1000);
  EXPECT_EQ(counts[1], 0) << "of " << counts[0] << " writes";
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    left += entry.path().filename().string().rfind(".DDNSMorvaneRegisterD.", 0) == 0;
  EXPECT_EQ(left, 0);
  if (shm != nullptr) std::filesystem::remove_all(dir);
}

// The one-daemon lock: a user who can read the store directory (a hand-made
// 0755 one) used to hold it with a lock on the directory, and no daemon
// could then start. Only the daemon's user can open the lock file.
class StoreLock : public Store {
 protected:
  // lock_store() in a child (as user uid, when not 0), which keeps the lock
  // for its short life.
  std::string lock_in_child(uid_t uid = 0) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      const std::string result = store::lock_store();
      ::_exit(::write(out[1], result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return result;
  }
};

TEST_F(StoreLock, AUserWhoCanReadTheStoreCannotHoldTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the lock as another user";
  ASSERT_EQ(::chmod(store_.path().c_str(), 0755), 0);
  ASSERT_EQ(lock_in_child(), "");  // a daemon ran once: the lock file is there
  testsupport::store_registration("cid-1", "key-1", 1);
  // Another user locks whatever of the store it can open, and keeps it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    std::vector<int> held;
    std::string opened;
    for (const std::string& path : {store_.path(), store_ / store::kLockName, store_ / store::kRegisterName}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      opened += path + "\n";
      ::flock(fd, LOCK_EX | LOCK_NB);
      held.push_back(fd);
    }
    if (::write(ready[1], opened.data(), opened.size()) != static_cast<ssize_t>(opened.size())) ::_exit(1);
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  std::string opened;
  char buffer[512];
  for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) opened.append(buffer, static_cast<std::size_t>(n));
  ::close(ready[0]);
  EXPECT_EQ(opened.find(store_ / store::kLockName), std::string::npos) << "another user opened the lock file";
  EXPECT_EQ(lock_in_child(), "");
  const auto status = ctl({"status"});
  EXPECT_NE(status.out.find("daemon: not running on " + store_.path() + "\n"), std::string::npos) << status.out;
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A lock file that others can open is never trusted: a descriptor opened
// while it was open to them keeps working after a chmod.
TEST_F(StoreLock, ALockFileOthersCouldOpenIsRefusedAndSaid) {
  const std::string lock = store_ / store::kLockName;
  testsupport::write_file(lock, "", 0644);
  EXPECT_EQ(lock_in_child(), "cannot lock the store " + store_.path() + ": " + lock +
                                 ": other users could open it and hold the lock: remove it");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink((store_ / "elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_EQ(lock_in_child().rfind("cannot lock the store " + store_.path() + ": " + lock + ": ", 0), 0u);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  EXPECT_EQ(lock_in_child(), "");
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(testsupport::exists(store_ / "elsewhere"));
}

// Root running the daemon must never give away a file it did not make: a
// hard link at the lock's name to a root file (root may link any file,
// whatever fs.protected_hardlinks says), or a lock file of a third user, is
// refused, named, and left as it is.
TEST_F(StoreLock, AnExistingLockFileIsNeverGivenAwayAndALinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to link a root file into another user's store";
  ASSERT_EQ(::chown(store_.path().c_str(), 65534, 65534), 0);
  testsupport::TempDir elsewhere;
  const std::string shadow = elsewhere / "shadow";
  testsupport::write_file(shadow, "root:secret-hash:\n", 0600);
  const std::string lock = store_ / store::kLockName;
  ASSERT_EQ(::link(shadow.c_str(), lock.c_str()), 0);
  EXPECT_EQ(lock_in_child(), "cannot lock the store " + store_.path() + ": " + lock +
                                 ": it has more than one name (a hard link): remove it");
  struct stat info {};
  ASSERT_EQ(::stat(shadow.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(::unlink(lock.c_str()), 0);
  testsupport::write_file(lock, "", 0600);
  ASSERT_EQ(::chown(lock.c_str(), 12345, 12345), 0);
  EXPECT_EQ(lock_in_child(), "cannot lock the store " + store_.path() + ": " + lock +
                                 ": it belongs to user id 12345, neither root nor the store's owner: remove it");
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  // Root's own and the store owner's lock files are taken as they are.
  ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  EXPECT_EQ(lock_in_child(), "");
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  EXPECT_EQ(lock_in_child(65534), "");
}

// Root running the daemon once by hand in the daemon's user's store must not
// leave a lock file that the user's daemon then cannot open.
TEST_F(StoreLock, ALockFileRootMakesInAnotherUsersStoreIsThatUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as root and then as another user";
  ASSERT_EQ(::chown(store_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(lock_in_child(), "");
  struct stat info {};
  ASSERT_EQ(::stat((store_ / store::kLockName).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(lock_in_child(65534), "");
}

}  // namespace
