// The router rig for end-to-end tests: the real binary in a
// private network namespace (a veth end named wan0 with loopback-range
// addresses), a private /tmp for the status files, a datagram socket bound
// at /dev/log that receives the log records as the system log would, a bus
// client stand-in first on PATH, and the provider simulator on 127.0.0.1:80.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support.h"

namespace routertest {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using testsupport::record_figure;

inline const std::string kHost = "home.example.net";
inline const std::string kEmail = "me@example.org";
inline const std::string kPassword = "pa&ss=w rd";
inline const std::string kLoginUrl = "http://127.0.0.1/login/?oem=mrvn";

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
                             testsupport::simulator_binary(), testsupport::fast_pauses_shim()})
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

    write_conf(api_host_);
    env_ = {{"MRVNDDNS_CONF", *dir_ / "conf"},
            {"DORVIX_STORE", *dir_ / "store"},
            {"UBUS_LOG", *dir_ / "ubus.log"},
            {"PATH", *dir_ / "bin" + ":" + std::getenv("PATH")}};
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    fill_store();
  }

  // The login and the device identity, as dorvixctl sets them in the
  // stand-in; a fixture on another store fills it its own way.
  virtual void fill_store() {
    ASSERT_EQ(ctl({"set-login", "--host", kHost, "--email", kEmail, "--wan", "wan0"}, password_ + "\n").status, 0);
    ASSERT_EQ(ctl({"set-device", "--serial", "SN_42", "--mac", "AA:BB:CC:DD:EE:FF", "--firmware", "1.0_7"}).status, 0);
  }

  void write_conf(const std::string& api_host) {
    testsupport::write_file(*dir_ / "conf", "api_host = " + api_host + "\nlogin_url = " + kLoginUrl +
                                                "\noem_key = " + oem_key_hex_ + "\n", 0600);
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
    ASSERT_EQ(::symlink("/proc/self/fd", "/dev/fd"), 0);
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

  void start_simulator() {
    sim_ = std::make_unique<testsupport::Simulator>(dir_->path(), "127.0.0.1", 80, oem_key_hex_);
  }

  // For a test whose subject is not the wait: the daemon started next has
  // its plain pauses (the loop's 1, 30 and 120 s waits) `divisor` times
  // shorter, through a preloaded shim; waits on a socket (the exchange, the
  // idle watch) keep their real time. pauses_asked() then lists what the
  // pauses asked for.
  void fast_pauses(int divisor = 1000) {
    env_["LD_PRELOAD"] = testsupport::fast_pauses_shim();
    env_["MRVN_PAUSE_DIVISOR"] = std::to_string(divisor);
    env_["MRVN_PAUSE_LOG"] = *dir_ / "pauses";
    const char* asan = std::getenv("ASAN_OPTIONS");  // the sanitizer build: the shim may come first
    env_["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  }
  // The plain pauses the daemon has begun, in milliseconds as asked.
  std::vector<long long> pauses_asked() const {
    std::vector<long long> out;
    std::istringstream lines(testsupport::read_file(*dir_ / "pauses"));
    for (long long milliseconds; lines >> milliseconds;) out.push_back(milliseconds);
    return out;
  }

  void start_daemon() {
    daemon_ = std::make_unique<testsupport::Child>(std::vector<std::string>{testsupport::daemon_binary(), "-D"},
                                                   *dir_ / "daemon.out", *dir_ / "daemon.err", env_);
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testsupport::wait_until(done, timeout);
  }

  // The daemon's exit status within timeout (-1 when it has not ended), the
  // log socket drained meanwhile: a full one would block its next record.
  int wait_daemon_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      logs();
      const int status = daemon_->wait_exit(0.01);
      if (status != -1 || Clock::now() >= deadline) return status;
    }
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

  // A derived fixture may change these in its constructor.
  std::string password_ = kPassword;
  std::string oem_key_hex_ = testsupport::kTestOemKeyHex;
  std::string api_host_ = "127.0.0.1";

  std::unique_ptr<testsupport::TempDir> dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testsupport::Simulator> sim_;
  std::unique_ptr<testsupport::Child> daemon_;
  int log_fd_ = -1;
  std::vector<std::string> logs_;
  std::string wan_;
};

// The rig for cases that wait seconds of real time (labelled slow).
class RouterInRealTime : public Router {};

}  // namespace routertest
