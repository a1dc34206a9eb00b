// dorvixctl hand-over as root: what it hands to the daemon's user, and
// what it refuses because the user could have put it there to get a file
// of root's (a symbolic or a hard link, a FIFO, another user's file). A
// refused name is named and left alone, and root's file behind it keeps
// its owner and mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"
#include "ctl/hand_over.h"

namespace {

constexpr uid_t kUser = 4242, kOther = 4343;
constexpr gid_t kGroup = 4244;

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
Owned owned(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user (run as root, as CI does)";
    paths_ = {dir_ / "store", dir_ / "mrvnddns.conf", dir_ / "tmp"};
    ASSERT_EQ(::mkdir(paths_.status_directory.c_str(), 0755), 0);
    ::chmod(paths_.status_directory.c_str(), 01777);
    testsupport::write_file(paths_.settings, "oem_key = made-up\n", 0600);
    // A file of root's that the user must never get: the same file system
    // as the store and the status files, so that a hard link to it works.
    testsupport::write_file(root_file_, "root:x:0:0\n", 0600);
  }

  std::vector<std::string> run() { return ctl::hand_over(paths_, kUser, kGroup); }
  void expect_root_file_intact() {
    const Owned now = owned(root_file_);
    EXPECT_EQ(now.uid, 0u);
    EXPECT_EQ(now.gid, 0u);
    EXPECT_EQ(now.mode, 0600u);
  }

  testsupport::TempDir dir_;
  ctl::HandOverPaths paths_;
  const std::string root_file_ = dir_ / "shadow";
};

// What is found at a name the daemon uses, and what hand-over makes of it:
// "" handed over, otherwise the words of its refusal.
struct Planted {
  const char* what;
  std::function<void(const std::string& path, const std::string& root_file)> plant;
  const char* refusal;
};

const Planted kPlanted[] = {
    {"root's file", [](const std::string& path, const std::string&) { testsupport::write_file(path, "x", 0600); },
     "owned by root (maybe another name of a file of root's)"},
    {"the user's file",
     [](const std::string& path, const std::string&) {
       testsupport::write_file(path, "x", 0640);
       ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
     },
     ""},
    {"a symbolic link to root's file",
     [](const std::string& path, const std::string& root_file) { ASSERT_EQ(::symlink(root_file.c_str(), path.c_str()), 0); },
     "a symbolic link"},
    {"a hard link to root's file",
     [](const std::string& path, const std::string& root_file) { ASSERT_EQ(::link(root_file.c_str(), path.c_str()), 0); },
     "a file with 2 links"},
    {"another user's file",
     [](const std::string& path, const std::string&) {
       testsupport::write_file(path, "x", 0600);
       ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
     },
     "owned by user id 4343, neither root nor the daemon's user"},
    {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     "not a regular file"},
    {"a directory", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
     "not a regular file"},
};

// Each row at an object's name in the store and at a status file's name,
// the rest of the names missing (no refusal). The store is the user's, as
// from the first start on, and the status directory everyone's.
TEST_F(HandOver, EachNameAsItIsFound) {
  const std::pair<std::string, mode_t> places[] = {{paths_.store + "/DDNSMorvaneRegisterD", 0600},
                                                   {paths_.store + "/mrvnddns.lock", 0600},
                                                   {paths_.status_directory + "/ddns.date", 0644}};
  ASSERT_EQ(::mkdir(paths_.store.c_str(), 0700), 0);
  ASSERT_EQ(::chown(paths_.store.c_str(), kUser, kGroup), 0);
  for (const Planted& row : kPlanted) {
    SCOPED_TRACE(row.what);
    for (const auto& [path, mode] : places) {
      SCOPED_TRACE(path);
      std::filesystem::remove_all(path);
      row.plant(path, root_file_);
      if (HasFatalFailure()) return;
      const Owned before = owned(path);
      const auto refused = run();
      expect_root_file_intact();
      if (*row.refusal == '\0') {
        EXPECT_TRUE(refused.empty()) << refused.front();
        const Owned after = owned(path);
        EXPECT_EQ(after.uid, kUser);
        EXPECT_EQ(after.gid, kGroup);
        EXPECT_EQ(after.mode, mode);
      } else {
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0], path + ": " + row.refusal + ", left alone");
        const Owned after = owned(path);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.mode, before.mode);
      }
      std::filesystem::remove_all(path);
    }
  }
}

// A second name of a file of root's, made where users may link others'
// files (fs.protected_hardlinks 0; here root makes it), is left its only
// one when root replaces the first by a rename, as passwd does: at the
// store's SerialNumber and at /tmp/ddns.date, neither may be given away.
TEST_F(HandOver, RootsFileLeftWithOneNameByARenameIsRefused) {
  ASSERT_EQ(::mkdir(paths_.store.c_str(), 0700), 0);
  ASSERT_TRUE(run().empty()) << "the first start";
  const std::string secret = dir_ / "secret";
  testsupport::write_file(secret, "made-up secret\n", 0600);
  const std::pair<std::string, std::string> links[] = {{root_file_, paths_.store + "/SerialNumber"},
                                                       {secret, paths_.status_directory + "/ddns.date"}};
  for (const auto& [original, name] : links) {
    ASSERT_EQ(::link(original.c_str(), name.c_str()), 0);
    testsupport::write_file(original + "+", "the new " + original + "\n", 0600);
    ASSERT_EQ(::rename((original + "+").c_str(), original.c_str()), 0);
  }
  const auto refused = run();
  const std::vector<std::string> expected{
      paths_.store + "/SerialNumber: owned by root (maybe another name of a file of root's), left alone",
      paths_.status_directory + "/ddns.date: owned by root (maybe another name of a file of root's), left alone"};
  EXPECT_EQ(refused, expected);
  for (const auto& [original, name] : links) {
    const Owned left = owned(name);
    EXPECT_EQ(left.uid, 0u) << name;
    EXPECT_EQ(left.gid, 0u) << name;
    EXPECT_EQ(left.mode, 0600u) << name;
  }
  EXPECT_EQ(testsupport::read_file(paths_.store + "/SerialNumber"), "root:x:0:0\n");
  EXPECT_EQ(testsupport::read_file(paths_.status_directory + "/ddns.date"), "made-up secret\n");
}

// Root's files are taken from a store directory only while it is root's
// alone: what dorvixctl set-login and set-device wrote as root before the
// first start, and the lock file of a daemon run as root (the daemon's
// user has never had the directory). One that others could write may hold
// anyone's second names, as the user's can.
TEST_F(HandOver, RootsFilesAreTakenOnlyFromAStoreOnlyRootCouldWrite) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool taken;
  } stores[] = {{"root's, 0700", 0, 0700, true},
                {"root's, its group may write", 0, 0770, false},
                {"the user's", kUser, 0700, false}};
  for (const auto& store : stores) {
    SCOPED_TRACE(store.what);
    std::filesystem::remove_all(paths_.store);
    const std::map<std::string, std::string> env{{"DORVIX_STORE", paths_.store}};
    ASSERT_EQ(testsupport::run({testsupport::dorvixctl_binary(), "set-login", "--host", "h.example", "--email",
                                "e@example.org", "--wan", "wan0"},
                               "made-up pass\n", env)
                  .status,
              0);
    ASSERT_EQ(testsupport::run({testsupport::dorvixctl_binary(), "set-device", "--serial", "S"}, "", env).status, 0);
    testsupport::write_file(paths_.store + "/mrvnddns.lock", "", 0600);  // as a daemon run as root makes it
    ASSERT_EQ(::chmod(paths_.store.c_str(), store.mode), 0);
    ASSERT_EQ(::chown(paths_.store.c_str(), store.owner, store.owner == 0 ? 0 : kGroup), 0);
    const auto refused = run();
    EXPECT_EQ(refused.size(), store.taken ? 0u : 4u) << (refused.empty() ? "" : refused.front());
    for (const char* name : {"DDNSMorvaneLogin", "DDNSMorvaneRegisterD", "SerialNumber", "mrvnddns.lock"}) {
      const Owned file = owned(paths_.store + "/" + name);
      EXPECT_EQ(file.uid, store.taken ? kUser : 0u) << name;
      EXPECT_EQ(file.mode, 0600u) << name;
    }
    EXPECT_EQ(owned(paths_.store).uid, kUser);
    if (store.taken) {
      EXPECT_TRUE(run().empty()) << "a second start";
    }
  }
}

// The store directory: made when missing, the user's, 0700; the settings
// root's with the user's group, 0640.
TEST_F(HandOver, MakesTheStoreAndGivesTheSettingsTheGroup) {
  EXPECT_TRUE(run().empty());
  const Owned store = owned(paths_.store), settings = owned(paths_.settings);
  EXPECT_EQ(store.uid, kUser);
  EXPECT_EQ(store.gid, kGroup);
  EXPECT_EQ(store.mode, 0700u);
  EXPECT_EQ(settings.uid, 0u);
  EXPECT_EQ(settings.gid, kGroup);
  EXPECT_EQ(settings.mode, 0640u);
  EXPECT_TRUE(run().empty()) << "a second start";
}

// A store that is a link, or another user's directory: refused, and
// nothing reached through it is touched.
TEST_F(HandOver, AStoreDirectoryNotToTrustIsLeftWithWhatIsInIt) {
  const std::string elsewhere = dir_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  testsupport::write_file(elsewhere + "/DDNSMorvaneLogin", "x", 0600);
  ASSERT_EQ(::symlink(elsewhere.c_str(), paths_.store.c_str()), 0);
  auto refused = run();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], paths_.store + ": not a directory, left alone");
  EXPECT_EQ(owned(elsewhere + "/DDNSMorvaneLogin").uid, 0u);
  EXPECT_EQ(owned(elsewhere).uid, 0u);

  ASSERT_EQ(::unlink(paths_.store.c_str()), 0);
  ASSERT_EQ(::rename(elsewhere.c_str(), paths_.store.c_str()), 0);
  ASSERT_EQ(::chown(paths_.store.c_str(), kOther, kOther), 0);
  refused = run();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], paths_.store + ": owned by user id 4343, neither root nor the daemon's user, left alone");
  EXPECT_EQ(owned(paths_.store + "/DDNSMorvaneLogin").uid, 0u);
}

// The settings are root's alone to own: a link or the user's own file is
// refused.
TEST_F(HandOver, SettingsThatAreNotRootsAreLeftAlone) {
  ASSERT_EQ(::chown(paths_.settings.c_str(), kUser, kGroup), 0);
  auto refused = run();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], paths_.settings + ": owned by user id 4242, not root, left alone");
  EXPECT_EQ(owned(paths_.settings).mode, 0600u);

  ASSERT_EQ(::unlink(paths_.settings.c_str()), 0);
  ASSERT_EQ(::symlink(root_file_.c_str(), paths_.settings.c_str()), 0);
  refused = run();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], paths_.settings + ": a symbolic link, left alone");
  expect_root_file_intact();
}

}  // namespace
