// The daemon and dorvixctl built on another platform store library than
// the stand-in (tests/foreign_store.cc, through MRVN_STORE_LIBRARY, in the
// foreign-store tree): a first use stores the identity through it, and
// dorvixctl's reading commands report what the daemon stored, never the
// stand-in's files; the commands that set objects are not there.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/objects.h"
#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A line of the foreign store's file: its kind and the object's bytes.
std::string line(const std::string& kind, const unsigned char* bytes, std::size_t size) {
  // The key word, one space and a newline are what find_line in the library looks for. The
  // library's hex_digit takes lower-case digits only, so an upper-case one would end the decoding
  // there and leave the rest of the object zero.
  return kind + " " + testsupport::to_hex(std::string(reinterpret_cast<const char*>(bytes), size)) + "\n";
}

// The objects a router's firmware provides before the first use: the
// login, the device identity and a registration without an identity.
std::string firmware_objects() {
  // Zeroed arrays in the daemon's layouts, not the library's larger ones: get pads with zeros
  // whatever a line does not fill. The registration stays all zero, which gives an empty id and
  // key and a should_exist of 0.
  unsigned char login[store::kLoginSize] = {}, wan[store::kWanStatusSize] = {}, serial[store::kSerialSize] = {},
                firmware[store::kFirmwareSize] = {}, registration[store::kRegisterSize] = {};
  store::write_text(login, store::kLoginHostOffset, store::kLoginHostSize, routertest::kHost);
  store::write_text(login, store::kLoginUserOffset, store::kLoginUserSize, routertest::kEmail);
  store::write_text(login, store::kLoginPasswordOffset, store::kLoginPasswordSize, routertest::kPassword);
  store::write_text(login, store::kLoginWanOffset, store::kLoginWanSize, "wan0");
  store::write_text(wan, store::kWanStatusMacOffset, store::kWanStatusMacSize, "AA:BB:CC:DD:EE:FF");
  store::write_text(serial, 0, sizeof serial, "SN_42");
  store::write_text(firmware, 0, sizeof firmware, "1.0_7");
  // The order matters to the failed-get test below, which cuts the login as the first line and the
  // registration as everything from its kind to the end.
  return line("login", login, sizeof login) + line("wan-status", wan, sizeof wan) +
         line("serial", serial, sizeof serial) + line("firmware", firmware, sizeof firmware) +
         line("registration", registration, sizeof registration);
}

// The bytes of kind in the foreign store's file, "" when it holds none.
std::string stored(const std::string& file, const std::string& kind) {
  // Reads the file directly instead of through the library, so a fault shared by the library's get
  // and set cannot hide itself.
  std::istringstream lines(testsupport::read_file(file));
  // The space is part of the match, so a kind that merely begins another one is not taken for it.
  // For "registration", 12 letters long, the hex starts at position 13.
  for (std::string text; std::getline(lines, text);)
    if (text.rfind(kind + " ", 0) == 0) return testsupport::from_hex(text.substr(kind.size() + 1));
  return "";
}

// The names in a directory without "." and "..", sorted by the set because readdir promises no
// order. A directory that cannot be opened gives an empty set, which fails a comparison with
// expected names.
std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* listing = ::opendir(directory.c_str())) {
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;)
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    ::closedir(listing);
  }
  return names;
}

// The router rig with its store filled through the foreign library's single file instead of files
// in the store directory.
class OnAForeignStore : public routertest::Router {
 protected:
  void fill_store() override {
    // The path goes both into the rig's environment map and into the test process's own
    // environment, where getenv and children that inherit it find it.
    env_["MRVN_FOREIGN_STORE"] = *dir_ / "foreign-store";
    ::setenv("MRVN_FOREIGN_STORE", env_["MRVN_FOREIGN_STORE"].c_str(), 1);
    // Every object has to be present from the start, since the library's get fails for a kind
    // without a line.
    testsupport::write_file(env_["MRVN_FOREIGN_STORE"], firmware_objects(), 0600);
  }
};

// Two daemon runs on one store: the first registers and its results are compared with the file and
// with dorvixctl's reports, the second is refused its login to show the hint.
TEST_F(OnAForeignStore, DorvixctlReportsWhatTheDaemonStoredThroughIt) {
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();
  // A notification alone does not show that the cycle has ended. Waiting for the resting state
  // keeps the files still while dorvixctl reads them; rfind from position 0 tests for a prefix.
  ASSERT_TRUE(wait_until([&] { return status("mrvnddns.state").rfind("now resting\n", 0) == 0; }, 5s));

  // The identity the provider issued, in the foreign store's file: the
  // account creation, then its follow-up update, went through it.
  const std::string registration = stored(env_["MRVN_FOREIGN_STORE"], "registration");
  // Has to stop the test on a mismatch, because the reads below use fixed offsets into these
  // bytes.
  ASSERT_EQ(registration.size(), store::kRegisterSize);
  // Building from a char pointer stops at the first NUL, which trims the padding of each field.
  // The id is read from the very start of the object, so this relies on its offset being 0.
  const std::string id = registration.c_str(), key = registration.c_str() + store::kRegisterKeyOffset;
  std::int32_t should_exist = 0;
  // Copied bytewise because the characters of a string need not be aligned for a 32-bit integer.
  std::memcpy(&should_exist, registration.data() + store::kRegisterShouldExistOffset, sizeof should_exist);
  // The simulator's events are one JSON object per line, and the first is the account creation
  // that carries the issued id.
  EXPECT_EQ(id, routertest::json::parse(sim_->events().substr(0, sim_->events().find('\n')))["issued_id"]);
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(should_exist, 1);
  ASSERT_EQ(provider_events("/oem/update").size(), 1u);
  // The store directory holds the daemon's lock and none of the stand-in's files.
  EXPECT_EQ(entries(*dir_ / "store"), std::set<std::string>{"mrvnddns.lock"});

  auto result = ctl({"show"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The whole output is compared, so the order of the lines counts too. The id appears in full,
  // while password and key show only that they are set.
  EXPECT_EQ(result.out, "login.host = " + routertest::kHost + "\nlogin.email = " + routertest::kEmail +
                            "\nlogin.password = (set)\nlogin.wan = wan0\nregistration.id = " + id +
                            "\nregistration.key = (set)\nregistration.should_exist = 1\n"
                            "wan_status.mac = AA:BB:CC:DD:EE:FF\nserial.number = SN_42\nfirmware.version = 1.0_7\n");

  result = ctl({"check"});
  EXPECT_EQ(result.status, 0) << result.out;
  // The slash binds tighter than the plus, so the store's path is formed before the text is joined
  // around it.
  const std::vector<std::string> findings{
      "ok: store: the platform's store library (the daemon's lock in " + *dir_ / "store" +
          ", a daemon is running on it)\n",
      "ok: login: host " + routertest::kHost + ", e-mail " + routertest::kEmail +
          ", password set, WAN interface wan0\n",
      "ok: registration: client identity stored (id " + id + ", key set)\n",
      "ok: device: serial SN_42, MAC AA:BB:CC:DD:EE:FF, firmware 1.0_7\n", "\nthe daemon would run\n"};
  // Each finding is searched for on its own, so other lines and their order do not matter.
  for (const std::string& expected : findings)
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;

  result = ctl({"status"});
  EXPECT_EQ(result.status, 0) << result.out;
  // Only the beginning is compared, since the time of the update follows it.
  EXPECT_EQ(result.out.rfind("last outcome: success: " + routertest::kHost + " updated successfully at ", 0), 0u)
      << result.out;
  EXPECT_NE(result.out.find("\nclient identity: stored (id " + id + ", key set)\ndaemon: running on " +
                            *dir_ / "store" + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(routertest::json::parse(ctl({"status", "--json"}).out)["identity"], true);
  // Runs each command afresh and looks for the secrets in its standard output. An empty key would
  // be found at position 0 and fail here, so the check above that it is not empty matters.
  for (const auto& output : {ctl({"show"}), ctl({"check"}), ctl({"status"})}) {
    EXPECT_EQ(output.out.find(routertest::kPassword), std::string::npos);
    EXPECT_EQ(output.out.find(key), std::string::npos);
  }

  // A refused login's hint names what sets the login here: no set-login.
  daemon_->signal(SIGQUIT);
  // The first daemon must be gone before the second starts on the same store, whose lock it holds
  // while running.
  ASSERT_EQ(wait_daemon_exit(3s), 0);
  // Set while no daemon runs, so that the second daemon's first request already meets the refusal.
  sim_->control("/sim/misbehave?mode=code&code=111&count=3");
  start_daemon();
  // The first daemon's two outcomes, the second one's start, its refusal.
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(4); }, 10s)) << trace();
  // One text for two places: dorvixctl's status and the daemon's own error output must give the
  // same hint, each after its own prefix.
  const std::string hint = "the provider refused the login: check the host name, e-mail and password (the router's "
                           "own interface sets them)\n";
  result = ctl({"status"});
  EXPECT_NE(result.out.find("error class: AUTHENTICATION_ERROR (outcome number 14, detail 4): " + hint),
            std::string::npos)
      << result.out;
  EXPECT_NE(daemon_->err().find("(AUTHENTICATION_ERROR): " + hint), std::string::npos) << daemon_->err();

  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(3s), 0);
}

// The commands that set what the firmware owns are not there; the usage
// says who sets it.
TEST(ForeignStoreCommands, TheRoutersOwnInterfaceSetsTheObjects) {
  const std::string note =
      "(the login, the device identity and the registration are the router's: its own interface sets them)\n";
  const auto help = testsupport::run({testsupport::dorvixctl_binary(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: dorvixctl show\n", 0), 0u) << help.out;
  // Compares the tail of the usage, so nothing may follow the note.
  EXPECT_EQ(help.out.substr(help.out.size() - note.size()), note) << help.out;
  EXPECT_EQ(help.out.find("set-"), std::string::npos) << help.out;
  const struct {
    const char* command;
    std::string err;
  } cases[] = {
      {"set-login", "dorvixctl: set-login: not on this router: its own interface sets the login\n"},
      {"set-device", "dorvixctl: set-device: not on this router: its own interface sets the device identity\n"},
      {"set-registration",
       "dorvixctl: set-registration: not on this router: its own interface sets the registration\n"},
  };
  for (const auto& c : cases) {
    // Every command gets the same option and input, and the expected message names only the
    // command: the refusal does not depend on what was passed along.
    const auto result = testsupport::run({testsupport::dorvixctl_binary(), c.command, "--host", "h"}, "pw\n");
    EXPECT_EQ(result.status, 2) << c.command;
    EXPECT_EQ(result.err, c.err);
  }
}

// A get that fails says so, not why: the library does not say, and the
// stand-in's files (planted here, in the store directory) are not the
// store.
TEST(ForeignStoreCommands, AFailedGetIsSaidAsOneThatCannotBeCheckedFurther) {
  TempDir dir;
  const std::string file = dir / "foreign-store";
  ::mkdir((dir / "store").c_str(), 0700);
  unsigned char planted[store::kLoginSize] = {};
  store::write_text(planted, store::kLoginHostOffset, store::kLoginHostSize, "planted.example");
  testsupport::write_file(dir / "store/DDNSMorvaneLogin", std::string(reinterpret_cast<char*>(planted), sizeof planted),
                          0600);
  std::string objects = firmware_objects();
  // Of the five lines, the first goes here and the last below, leaving wan-status, serial and
  // firmware. The kind cannot match inside hex digits, so the search for it finds the line's
  // start.
  objects.erase(0, objects.find('\n') + 1);  // no login
  objects.erase(objects.find("registration "));  // no registration
  testsupport::write_file(file, objects, 0600);
  testsupport::write_file(dir / "conf", "api_host = 127.0.0.1\nlogin_url = http://127.0.0.1/login/\noem_key = " +
                                            std::string(testsupport::kTestOemKeyHex) + "\n", 0600);
  // PATH names the temporary directory, which holds no programs.
  const std::map<std::string, std::string> env{{"MRVN_FOREIGN_STORE", file},
                                               {"DORVIX_STORE", dir / "store"},
                                               {"MRVNDDNS_CONF", dir / "conf"},
                                               {"PATH", dir.path()}};
  auto ctl = [&](const std::string& command) {
    return testsupport::run({testsupport::dorvixctl_binary(), command}, "", env);
  };

  auto result = ctl("show");
  EXPECT_EQ(result.status, 1);
  // A failed get replaces the object's fields with one unreadable line, and the remaining objects
  // are still printed. The exit status is 1, with one message per failed object.
  EXPECT_EQ(result.out, "login = (unreadable)\nregistration = (unreadable)\nwan_status.mac = AA:BB:CC:DD:EE:FF\n"
                        "serial.number = SN_42\nfirmware.version = 1.0_7\n");
  EXPECT_EQ(result.err, "dorvixctl: the store's get of the login object fails (its library does not say why)\n"
                        "dorvixctl: the store's get of the registration object fails (its library does not say why)\n");

  // The two missing objects are the two errors counted in the closing line.
  result = ctl("check");
  EXPECT_EQ(result.status, 1);
  for (const char* expected :
       {"\nerror: login: the store's get fails (its library does not say why, so this cannot check further), so the "
        "daemon would only wait: the router's own interface sets the login\n",
        "\nerror: registration: the store's get fails (its library does not say why, so this cannot check further), "
        "so every update would fail: the router's own interface sets the registration\n",
        "\nthe daemon would run, but not work: 2 errors\n"})
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;
  EXPECT_EQ(result.out.find("planted"), std::string::npos) << result.out;

  result = ctl("status");
  // The identity is reported as unknown instead of missing, because a failed get does not tell
  // whether one is stored.
  EXPECT_NE(result.out.find("\nclient identity: unknown (the store's get of the registration fails; its library does "
                            "not say why)\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
