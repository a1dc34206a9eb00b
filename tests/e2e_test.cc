// The whole daemon, end to end, as a router runs it: the real binary in a
// private network namespace (a veth end named wan0 with loopback-range
// addresses), a private /tmp for the status files, a datagram socket bound
// at /dev/log that receives the log records as the system log would, a bus
// client stand-in first on PATH, and the provider simulator on 127.0.0.1:80.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kHost = "home.example.net";
const std::string kEmail = "me@example.org";
const std::string kPassword = "pa&ss=w rd";
const std::string kLoginUrl = "http://127.0.0.1/login/?oem=mrvn";

struct Notification {
  json argument;
  std::string errid_then;  // /tmp/ddns.errid when the bus client ran
};

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::can_use_namespaces())
      GTEST_SKIP() << "needs root and network and mount namespaces (run as root, as CI does)";
    // The build may live under /tmp, which is about to be covered.
    std::map<std::string, std::string> programs;
    for (const auto& path : {testsupport::daemon_binary(), testsupport::dorvixctl_binary(),
                             testsupport::simulator_binary()})
      programs[std::filesystem::path(path).filename()] = testsupport::read_file(path);

    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
    make_private_dev();

    dir_ = std::make_unique<testsupport::TempDir>();
    ::mkdir((*dir_ / "bin").c_str(), 0755);
    for (const auto& [name, bytes] : programs) testsupport::write_file(*dir_ / "bin/" + name, bytes, 0755);
    testsupport::set_binary_directory(*dir_ / "bin");
    // The bus client stand-in: records its arguments and the first status
    // file as they are when it runs, and leaves a marker in the log so that
    // the order "log record, then notification" can be seen.
    testsupport::write_file(*dir_ / "bin/ubus",
                            "#!/bin/sh\n"
                            "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> \"$UBUS_LOG.args\"\n"
                            "printf '%s\\t%s\\n' \"$4\" \"$(cat /tmp/ddns.errid 2>/dev/null)\" >> \"$UBUS_LOG\"\n"
                            "logger -d -u /dev/log -t ubus-stand-in -- notified\n",
                            0755);

    ip("link set lo up");
    ip("link add wan0 type veth peer name wan0peer");
    set_wan("127.0.0.9");

    testsupport::write_file(*dir_ / "conf", "api_host = 127.0.0.1\nlogin_url = " + kLoginUrl +
                                                "\noem_key = " + testsupport::kTestOemKeyHex + "\n", 0600);
    env_ = {{"MRVNDDNS_CONF", *dir_ / "conf"},
            {"DORVIX_STORE", *dir_ / "store"},
            {"UBUS_LOG", *dir_ / "ubus.log"},
            {"PATH", *dir_ / "bin" + ":" + std::getenv("PATH")}};
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(ctl({"set-login", "--host", kHost, "--email", kEmail, "--wan", "wan0"}, kPassword + "\n").status, 0);
    ASSERT_EQ(ctl({"set-device", "--serial", "SN_42", "--mac", "AA:BB:CC:DD:EE:FF", "--firmware", "1.0_7"}).status, 0);
  }

  // /dev holds no log socket here; a private tmpfs gets the few devices the
  // programs use and our /dev/log.
  void make_private_dev() {
    ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), 0);
    const std::pair<const char*, dev_t> nodes[] = {{"/dev/null", ::makedev(1, 3)},    {"/dev/zero", ::makedev(1, 5)},
                                                   {"/dev/full", ::makedev(1, 7)},    {"/dev/random", ::makedev(1, 8)},
                                                   {"/dev/urandom", ::makedev(1, 9)}, {"/dev/tty", ::makedev(5, 0)}};
    for (const auto& [path, device] : nodes) {
      ASSERT_EQ(::mknod(path, S_IFCHR | 0666, device), 0) << path;
      ::chmod(path, 0666);
    }
    ::symlink("/proc/self/fd", "/dev/fd");
    log_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(::bind(log_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod("/dev/log", 0666);
  }

  void TearDown() override {
    daemon_.reset();
    sim_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  static void ip(const std::string& arguments) {
    ASSERT_EQ(std::system(("ip " + arguments).c_str()), 0) << arguments;
  }

  // The WAN address, and the source address of connections to the
  // provider, as a router's uplink would give them. The new address and its
  // route come first, so the daemon, which reacts within milliseconds,
  // already connects from it when the old address goes.
  void set_wan(const std::string& address) {
    ip("addr add " + address + "/32 dev wan0");
    ip("route replace local 127.0.0.1 dev lo table local proto kernel scope host src " + address);
    if (!wan_.empty()) ip("addr del " + wan_ + "/32 dev wan0");
    wan_ = address;
  }

  testsupport::RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testsupport::dorvixctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, input, env_);
  }

  void start_simulator() { sim_ = std::make_unique<testsupport::Simulator>(dir_->path(), "127.0.0.1", 80); }

  void start_daemon() {
    daemon_ = std::make_unique<testsupport::Child>(std::vector<std::string>{testsupport::daemon_binary(), "-D"},
                                                   *dir_ / "daemon.out", *dir_ / "daemon.err", env_);
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Every record the log socket has received so far, in order.
  const std::vector<std::string>& logs() {
    char buffer[2048];
    for (ssize_t n; (n = ::recv(log_fd_, buffer, sizeof buffer, 0)) > 0;)
      logs_.emplace_back(buffer, static_cast<std::size_t>(n));
    return logs_;
  }
  std::vector<std::string> daemon_records() {
    std::vector<std::string> out;
    for (const auto& record : logs())
      if (record.find("ubus-stand-in") == std::string::npos) out.push_back(record);
    return out;
  }

  std::vector<Notification> notifications() {
    std::vector<Notification> out;
    std::istringstream lines(testsupport::read_file(*dir_ / "ubus.log"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t tab = line.find('\t');
      out.push_back({json::parse(line.substr(0, tab)), line.substr(tab + 1)});
    }
    return out;
  }
  // Notifications after the start-up one.
  std::vector<Notification> status_notifications() {
    auto all = notifications();
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  bool has_status_notifications(std::size_t count) { return status_notifications().size() >= count; }

  std::vector<json> provider_events(const std::string& endpoint) {
    std::vector<json> out;
    std::istringstream lines(sim_->events());
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line);
      if (event["endpoint"] == endpoint) out.push_back(event);
    }
    return out;
  }

  static std::string status(const std::string& name) { return testsupport::read_file("/tmp/" + name); }
  std::string trace() const { return daemon_->out(); }

  // The daemon's log record for an outcome, as the system log receives it.
  static void expect_record(const std::string& record, bool success) {
    EXPECT_EQ(record.rfind("<174>", 0), 0u) << record;  // local5.info
    const std::string message = "t Router operation: [Dynamic DNS] host name " + kHost + " registration " +
                                (success ? "successful," : "failure,");
    EXPECT_GE(record.size(), message.size());
    EXPECT_EQ(record.substr(record.size() - std::min(record.size(), message.size())), message) << record;
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testsupport::Simulator> sim_;
  std::unique_ptr<testsupport::Child> daemon_;
  int log_fd_ = -1;
  std::vector<std::string> logs_;
  std::string wan_;
};

TEST_F(Router, FirstUseCreatesTheAccountFollowsUpAndStopsOnSigquit) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();

  const std::string out = trace();
  const std::size_t created = out.find("execute MorvaneDdns_CreateAccount no account existence ...\n");
  const std::size_t sleep_one = out.find("Sleep 1 sec...\n");
  const std::size_t updated = out.find("execute MorvaneDdns_NotifyIpAddrChange ...\n");
  EXPECT_NE(created, std::string::npos);
  EXPECT_LT(created, sleep_one);
  EXPECT_LT(sleep_one, updated);
  EXPECT_EQ(out.find(kPassword), std::string::npos);

  const std::string shown = ctl({"show"}).out;
  EXPECT_NE(shown.find("registration.id = cid-"), std::string::npos) << shown;
  EXPECT_NE(shown.find("registration.key = (set)\nregistration.should_exist = 1\n"), std::string::npos) << shown;

  const std::string date = status("ddns.date");
  ASSERT_FALSE(date.empty());
  EXPECT_EQ(status("ddns.log.morvane"), kHost + " updated successfully at " + date.substr(0, date.size() - 1) + ".\n");
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_FALSE(testsupport::exists("/tmp/mrvnddns.errid"));

  const auto all = notifications();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].argument["pn2"], "Pid");
  EXPECT_EQ(all[0].argument["pv2"], std::to_string(daemon_->pid()));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(all[i].argument["pn1"], "obj_name");
    EXPECT_EQ(all[i].argument["pv1"], "Device.DynamicDNS.Client.1.Hostname.1.");
    EXPECT_EQ(all[i].argument["pn2"], "Status");
    EXPECT_EQ(all[i].argument["pv2"], "Updated");
    EXPECT_EQ(all[i].argument["pn3"], "LastError");
    EXPECT_EQ(all[i].argument["pv3"], "NO_ERROR");
    EXPECT_EQ(all[i].errid_then, "2");  // the status files were written first
  }
  EXPECT_EQ(testsupport::read_file(*dir_ / "ubus.log.args"), "call|velad|notify\ncall|velad|notify\ncall|velad|notify\n");

  // Start-up marker, then each outcome's record followed by its notification.
  ASSERT_TRUE(wait_until([&] { return logs().size() >= 5; }, 2s));
  ASSERT_EQ(logs().size(), 5u);
  EXPECT_NE(logs()[0].find("ubus-stand-in"), std::string::npos);
  expect_record(logs()[1], true);
  EXPECT_NE(logs()[2].find("ubus-stand-in"), std::string::npos);
  expect_record(logs()[3], true);
  EXPECT_NE(logs()[4].find("ubus-stand-in"), std::string::npos);

  ASSERT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(json::parse(sim_->control("/sim/host?name=" + kHost))["address"], "127.0.0.9");

  // SIGQUIT during the 120-second wait after the success ends it at once.
  std::this_thread::sleep_for(200ms);
  const auto signalled = Clock::now();
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(daemon_->wait_exit(3), 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_NE(trace().find("received SIGQUIT, shutting down\n"), std::string::npos);
}

TEST_F(Router, ExistingAccountIsBoundWithoutAFollowUp) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  std::this_thread::sleep_for(2s);  // longer than a follow-up would take
  EXPECT_NE(trace().find("execute MorvaneDdns_CreateAccount account existence ...\n"), std::string::npos);
  EXPECT_EQ(trace().find("Sleep 1 sec..."), std::string::npos);
  EXPECT_EQ(status_notifications().size(), 1u);
  EXPECT_EQ(provider_events("/oem/update").size(), 0u);
  const auto accounts = provider_events("/oem/user_accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["should_exist"], 1);
  EXPECT_NE(ctl({"show"}).out.find("registration.id = " + accounts[0]["issued_id"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(status("ddns.errid"), "2\n");
}

// The daemon rests 120 s after a success; a change made while it then idles
// reaches the provider within a second, once.
TEST_F(Router, AnAddressChangeWhileIdleIsSentAtOnce) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 120 sec...\n", 130)) << trace();
  std::this_thread::sleep_for(500ms);  // idling now
  const auto changed = Clock::now();
  set_wan("127.0.0.10");
  ASSERT_TRUE(wait_until([&] { return provider_events("/oem/update").size() >= 1; }, 3s)) << trace();
  const auto delay = Clock::now() - changed;
  std::printf("address change reached the provider after %.1f ms\n",
              std::chrono::duration<double, std::milli>(delay).count());
  EXPECT_LT(delay, 1s);
  EXPECT_EQ(json::parse(sim_->control("/sim/host?name=" + kHost))["address"], "127.0.0.10");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(status_notifications().size(), 2u);
}

struct FailureRow {
  const char* name;
  int should_exist;                                  // as stored with the identity
  std::function<void(testsupport::Simulator&)> arrange;
  bool with_identity;                                // false: branch 2 (bind) reaches the code
  std::string text;
  std::string errid, errid2;
  std::string error_class;
};

const std::string kMaximumHostnames =
    "You have reached the maximum number of hostnames that you can create for this account, you can <a href=\"" +
    kLoginUrl +
    "\" target=\"_blank\" style=\"color: rgb(255,000,000);text-decoration:underline\">click here</a> to login to "
    "your account to upgrade your account or to remove an unwanted hostname";

auto forced(int code) {
  return [code](testsupport::Simulator& sim) { sim.control("/sim/misbehave?mode=code&code=" + std::to_string(code)); };
}
auto account(const std::string& query) {
  return [query](testsupport::Simulator& sim) { sim.control("/sim/account?email=me@example.org&" + query); };
}

const FailureRow kRows[] = {
    {"Unreachable", 1, [](auto& sim) { sim.control("/sim/misbehave?mode=no-status"); }, true,
     "Unable to reach the DDNS server, please check your Internet connection or try again later", "12", "2",
     "DNS_ERROR"},
    {"InvalidHostname", 1, forced(100), true, "The specified hostname is not a valid DNS name", "5", "3",
     "AUTHENTICATION_ERROR"},
    {"WrongPasswordOnBind", 1, account("password=other"), false, "Account authentication failed", "4", "6",
     "AUTHENTICATION_ERROR"},
    {"WrongPasswordNewAccount", 0, forced(101), true,
     "The email has already been registered with a different password", "4", "5", "AUTHENTICATION_ERROR"},
    {"NoSuchAccount", 1, [](auto&) {}, false, "The email/account specified does not exist", "14", "4",
     "AUTHENTICATION_ERROR"},
    {"HostnameTaken", 1,
     [](auto& sim) {
       sim.control("/sim/account?email=me@example.org&password=pa%26ss%3Dw%20rd");
       forced(113)(sim);
     },
     false, "The specified hostname is not available", "5", "7", "AUTHENTICATION_ERROR"},
    {"HostLimit", 1, account("password=pa%26ss%3Dw%20rd&limit=0"), false, kMaximumHostnames, "4", "8",
     "AUTHENTICATION_ERROR"},
    {"Banned", 1, account("password=pa%26ss%3Dw%20rd&state=banned"), false,
     "The email/account specified is banned by Morvane", "17", "10", "MISCONFIGURATION_ERROR"},
    {"Pending", 1, forced(201), true,
     "The email/account specified is pending on activation, please try again in 30 seconds", "16", "11",
     "MISCONFIGURATION_ERROR"},
    {"AnyOther", 1, forced(150), true, "Unable to complete the job, reason: Forced failure 150", "18", "9",
     "MISCONFIGURATION_ERROR"},
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class FailureOutcome : public Router, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureOutcome, ReachesTheWebInterfaceLogAndBus) {
  const FailureRow& row = GetParam();
  if (row.with_identity)
    ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", std::to_string(row.should_exist)},
                  "key-any\n").status, 0);
  else
    ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  row.arrange(*sim_);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 2)) << trace();

  EXPECT_EQ(status("ddns.log.morvane"), row.text + "\n");
  EXPECT_EQ(status("ddns.errid"), row.errid + "\n");
  EXPECT_EQ(status("mrvnddns.errid"), row.errid2 + "\n");
  EXPECT_EQ(testsupport::exists("/tmp/ddns.date"), row.error_class == "DNS_ERROR");
  const auto sent = status_notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].argument["pv2"], "Error");
  EXPECT_EQ(sent[0].argument["pv3"], row.error_class);
  EXPECT_EQ(sent[0].errid_then, row.errid);
  ASSERT_TRUE(wait_until([&] { return daemon_records().size() >= 1; }, 2s));
  expect_record(daemon_records()[0], false);
  if (row.error_class == "DNS_ERROR") {
    EXPECT_NE(trace().find("error connecting to 127.0.0.1:80\n"), std::string::npos) << trace();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureOutcome, ::testing::ValuesIn(kRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// A new account whose e-mail is taken is bound instead, in the same cycle,
// and the follow-up update is sent.
TEST_F(Router, TakenEmailIsBoundInTheSameCycle) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();
  const auto accounts = provider_events("/oem/user_accounts");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["error_code"], 110);
  EXPECT_EQ(accounts[1]["should_exist"], 1);
  EXPECT_EQ(accounts[1]["vector"], accounts[0]["vector"]);
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(status("ddns.errid"), "2\n");
}

// In first-time creation a provider code gets the generic text, and the
// second error id keeps what it had.
TEST_F(Router, AccountCreationFailureKeepsTheSecondErrorId) {
  testsupport::write_file("/tmp/mrvnddns.errid", "8\n");
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=other");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"), "Unable to complete the job, reason: Password mismatch\n");
  EXPECT_EQ(status("ddns.errid"), "18\n");
  EXPECT_EQ(status("mrvnddns.errid"), "8\n");
  EXPECT_EQ(status_notifications()[0].argument["pv3"], "MISCONFIGURATION_ERROR");
  // A refused new account leaves no identity behind.
  EXPECT_NE(ctl({"show"}).out.find("registration.id = \n"), std::string::npos);
}

// No provider at all: three tries 30 s apart, then none for the same address.
TEST_F(Router, ThreeFailedTriesAndNoFourth) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"),
            "Unable to reach the DDNS server, please check your Internet connection or try again later\n");
  EXPECT_EQ(status("ddns.errid"), "12\n");
  EXPECT_FALSE(status("ddns.date").empty());
  EXPECT_NE(daemon_->err().find("connect: Connection refused"), std::string::npos);
  const auto first = Clock::now();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(3); }, 70s)) << trace();
  EXPECT_GE(Clock::now() - first, 59s);
  // The third try is followed by its 30-second wait; then the loop idles.
  std::this_thread::sleep_for(33s);
  EXPECT_EQ(status_notifications().size(), 3u);
  EXPECT_EQ(testsupport::count_of(trace(), "Sleep 30 sec...\n"), 3);
  EXPECT_EQ(daemon_records().size(), 3u);
}

}  // namespace
