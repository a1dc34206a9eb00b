// The procd script (dist/openwrt/mrvnddns/files/mrvnddns.init) under the
// router's real service manager: a root laid out as firmware has it
// (busybox as /bin/sh and the tools, rc.common and the procd shell library,
// procd, ubusd on its default socket, jsonfilter, busybox syslogd on
// /dev/log, the test's velad object) in private mount, PID and network
// namespaces, every program of it run chrooted there. The package's own
// files (the daemon, dorvixctl, the script, the bus rule, the keep list)
// are staged into it by `cmake --install --component firmware`, as the
// package recipe installs them. Only the provider simulator runs outside
// the root, on 127.0.0.1 of the private network. procd runs with its debug log, which
// shows each instance's exit status: a stop must end the daemon through
// its own SIGQUIT exit (status 0), never through procd's SIGTERM.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

#include "tests/bus_messages.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPrefix = MRVN_BUS_PREFIX;     // where tests/bus installed bus and service manager
constexpr const char* kAbsent = MRVN_PROCD_ABSENT;   // why there are none, when there are none
constexpr const char* kCmake = MRVN_CMAKE_COMMAND;
constexpr const char* kFirmwareTree = MRVN_FIRMWARE_TREE;  // the build tree whose firmware component is staged
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";  // a router's
constexpr const char* kStore = "/etc/dorvix";  // the script's: on flash
constexpr uid_t kDaemonUid = 200;  // of user and group mrvnddns, where there are
// The script as shipped respawns after 10 s; the copy under test after 1 s.
const std::string kRespawn = "procd_set_param respawn 300 10 4\n";
const std::string kFastRespawn = "procd_set_param respawn 300 1 4\n";

enum class RunAs { kRoot, kUser, kUserWithoutAcl };
void PrintTo(RunAs run_as, std::ostream* os) {
  *os << (run_as == RunAs::kRoot ? "root" : run_as == RunAs::kUser ? "own user" : "own user, no ACL file");
}

using bustest::start_announcement;
using bustest::status_notification;

using testsupport::copy_program;
using testsupport::wait_until;

class Firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*kAbsent != '\0') GTEST_SKIP() << "no service manager to test under: " << kAbsent;
#if !defined(__x86_64__)
    GTEST_SKIP() << "the firmware root takes this machine's C library from its x86-64 places";
#endif
    if (!testsupport::can_use_namespaces())
      GTEST_SKIP() << "needs root and mount, PID and network namespaces (run as root, as CI does)";
    for (const char* tool : {"/usr/bin/busybox", "/usr/bin/flock", "/usr/sbin/chroot"})
      if (!testsupport::exists(tool)) GTEST_SKIP() << "needs " << tool << " (packages busybox, util-linux, coreutils)";
    const std::string applets = testsupport::run({"/usr/bin/busybox", "--list"}).out;
    ASSERT_NE(applets.find("syslogd\n"), std::string::npos);

    work_ = std::make_unique<testsupport::TempDir>();
    root_ = *work_ / "root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);

    // LeakSanitizer stops the world through /proc, which does not show the
    // new PID namespace's processes as they know themselves: the sanitized
    // programs started there (the sanitizer build's) check for leaks
    // nowhere, which the rest of the suite and valgrind do. This process
    // goes back to its own namespace for its children at the end, so that
    // its own check at exit works.
    original_pid_namespace_ = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "mode=755"), 0);
    mounted_ = true;
    ASSERT_EQ(::mkdir(at("/proc").c_str(), 0555), 0);
    start_init();
    ASSERT_GT(init_, 0);
    ASSERT_TRUE(wait_until([&] { return testsupport::exists(at("/proc/1/status")); }, 5s));

    lay_out(applets);
    if (HasFatalFailure()) return;
    ip("link set lo up");
    ip("link add wan0 type veth peer name wan0peer");
    ip("addr add 127.0.0.9/32 dev wan0");

    write_settings("");
    store_env_ = {{"DORVIX_STORE", at(kStore)}};
    ASSERT_EQ(ctl({"set-login", "--host", "home.example.net", "--email", "me@example.org", "--wan", "wan0"},
                  "made-up pass\n").status, 0);
    ASSERT_EQ(ctl({"set-device", "--serial", "SN_42", "--mac", "AA:BB:CC:DD:EE:FF", "--firmware", "1.0_7"}).status, 0);

    syslogd_ = in_root_child({"/bin/syslogd", "-n", "-O", "/var/log/messages"}, "syslogd");
    ASSERT_TRUE(wait_until([&] { return testsupport::accepts_connections(at("/dev/log"), SOCK_DGRAM); }, 5s)) << syslogd_->err();
    ubusd_ = in_root_child({"/sbin/ubusd"}, "ubusd");
    ASSERT_TRUE(wait_until([&] { return testsupport::accepts_connections(at("/var/run/ubus/ubus.sock")); }, 5s)) << ubusd_->err();
    if (with_velad()) {
      velad_ = in_root_child({"/bin/velad", "-s", "/var/run/ubus/ubus.sock", "-o", "/tmp/received.jsonl"}, "velad");
      ASSERT_TRUE(velad_->wait_for_output("registered\n", 5)) << velad_->err();
    }
    // A background job of a non-interactive shell has SIGINT and SIGQUIT
    // ignored, and procd's instances would inherit that.
    procd_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/env", "--default-signal=INT,QUIT", "/usr/sbin/chroot", root_, "/bin/env",
                                 "-i", kPath, "/sbin/procd", "-S", "-d", "2"},
        *work_ / "procd.out", *work_ / "procd.err");
    ASSERT_TRUE(wait_until([&] { return in_root("ubus list service").status == 0; }, 5s)) << procd_->out();
  }

  void TearDown() override {
    // Ending the namespace's first process ends every process in it; it
    // is gone only once this process has reaped its own children there.
    if (init_ > 0) ::kill(init_, SIGKILL);
    procd_.reset();
    velad_.reset();
    ubusd_.reset();
    syslogd_.reset();
    sims_.clear();
    if (init_ > 0) ::waitpid(init_, nullptr, 0);
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    if (original_pid_namespace_ >= 0) {
      ::setns(original_pid_namespace_, CLONE_NEWPID);
      ::close(original_pid_namespace_);
    }
  }

  // The PID namespace's first process: the reaper of its orphans. It mounts
  // the namespace's /proc into the root.
  void start_init() {
    const std::string proc = at("/proc");
    init_ = ::fork();
    if (init_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(1);
    for (;;) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      ::usleep(5000);
    }
  }

  std::string at(const std::string& path) const { return root_ + path; }

  void lay_out(const std::string& applets) {
    for (const char* dir : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu", "/lib/functions",
                            "/lib64", "/etc/init.d", "/etc/rc.d", "/var/lock", "/var/run/ubus", "/var/lib",
                            "/var/log", "/tmp", "/dev", "/sys/fs/cgroup", "/usr/share/libubox", "/usr/share/acl.d"})
      fs::create_directories(at(dir));
    ::chmod(at("/tmp").c_str(), 01777);
    // The C library and json-c of this machine, read-only.
    ASSERT_NO_FATAL_FAILURE(testsupport::mount_host_libraries(root_));
    testsupport::install_busybox(root_, applets);
    copy_program("/usr/bin/flock", at("/usr/bin/flock"));  // procd.sh's lock; busybox here has none

    const std::string prefix = kPrefix;
    const std::pair<std::string, std::string> programs[] = {
        {"/sbin/procd", "/sbin/procd"},         {"/sbin/ubusd", "/sbin/ubusd"},
        {"/bin/ubus", "/bin/ubus"},             {"/bin/velad", "/bin/velad"},
        {"/bin/jshn", "/usr/bin/jshn"},         {"/bin/jsonfilter", "/usr/bin/jsonfilter"},
        {"/lib/libsetlbf.so", "/lib/libsetlbf.so"}};
    for (const auto& [from, to] : programs) copy_program(prefix + from, at(to));
    for (const char* library : {"libubox.so", "libblobmsg_json.so", "libjson_script.so", "libudebug.so"})
      copy_program(prefix + "/lib/" + library, at(std::string("/usr/lib/") + library));
    const std::pair<std::string, std::string> shell_files[] = {
        {"rc.common", "/etc/rc.common"},
        {"functions.sh", "/lib/functions.sh"},
        {"service.sh", "/lib/functions/service.sh"},
        {"procd.sh", "/lib/functions/procd.sh"}};
    for (const auto& [name, to] : shell_files)
      testsupport::write_file(at(to), testsupport::read_file(prefix + "/share/openwrt/" + name));
    testsupport::write_file(at("/usr/share/libubox/jshn.sh"), testsupport::read_file(prefix + "/share/libubox/jshn.sh"));

    ASSERT_NO_FATAL_FAILURE(testsupport::stage_firmware(kCmake, kFirmwareTree, root_));
    std::string script = testsupport::read_file(at("/etc/init.d/mrvnddns"));
    const std::size_t respawn = script.find(kRespawn);
    ASSERT_NE(respawn, std::string::npos) << "the script's respawn line changed; change the test with it";
    script.replace(respawn, kRespawn.size(), kFastRespawn);
    testsupport::write_file(at("/etc/init.d/mrvnddns"), script, 0755);

    const bool user = run_as() != RunAs::kRoot;
    testsupport::write_file(at("/etc/passwd"), std::string("root:x:0:0:root:/root:/bin/sh\n") +
                                                   (user ? "mrvnddns:x:200:200::/var:/bin/false\n" : ""));
    testsupport::write_file(at("/etc/group"), std::string("root:x:0:\n") + (user ? "mrvnddns:x:200:\n" : ""));
    testsupport::write_file(at("/etc/shadow"), "root:made-up-hash:20000:0:99999:7:::\n", 0600);
    if (run_as() == RunAs::kUserWithoutAcl) fs::remove(at("/usr/share/acl.d/mrvnddns.json"));

    const std::pair<const char*, dev_t> nodes[] = {
        {"/dev/null", ::makedev(1, 3)}, {"/dev/zero", ::makedev(1, 5)}, {"/dev/urandom", ::makedev(1, 9)}};
    for (const auto& [path, device] : nodes) {
      ASSERT_EQ(::mknod(at(path).c_str(), S_IFCHR | 0666, device), 0) << path;
      ::chmod(at(path).c_str(), 0666);
    }
  }

  virtual RunAs run_as() const { return RunAs::kRoot; }
  virtual bool with_velad() const { return true; }

  // The settings as firmware would install them: root's, mode 0600 (the
  // script gives the daemon's group read access where it has a user).
  void write_settings(const std::string& extra) {
    testsupport::write_file(at("/etc/mrvnddns.conf"),
                            "api_host = 127.0.0.1\nlogin_url = http://127.0.0.1/login/?oem=mrvn\noem_key = " +
                                std::string(testsupport::kTestOemKeyHex) + "\n" + extra,
                            0600);
  }

  static void ip(const std::string& arguments) {
    ASSERT_EQ(std::system(("ip " + arguments).c_str()), 0) << arguments;
  }

  testsupport::RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testsupport::dorvixctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, input, store_env_);
  }

  std::vector<std::string> chrooted(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"/usr/sbin/chroot", root_, "/bin/env", "-i", kPath};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::unique_ptr<testsupport::Child> in_root_child(const std::vector<std::string>& argv, const std::string& name) {
    return std::make_unique<testsupport::Child>(chrooted(argv), *work_ / (name + ".out"), *work_ / (name + ".err"));
  }
  // A shell command in the root, as an admin's on the router.
  testsupport::RunResult in_root(const std::string& command) {
    return testsupport::run(chrooted({"/bin/sh", "-c", command}));
  }
  testsupport::RunResult service(const std::string& action) { return in_root("/etc/init.d/mrvnddns " + action); }

  // The service as procd lists it: {} when procd does not know it.
  json listed() {
    const auto result = in_root("ubus call service list '{\"name\":\"mrvnddns\"}'");
    if (result.status != 0) return json::object();
    const json all = json::parse(result.out, nullptr, false);
    return all.contains("mrvnddns") ? all["mrvnddns"] : json::object();
  }
  // The running daemon's pid in the namespace, 0 when none runs.
  int daemon_pid() {
    const json service = listed();
    if (!service.contains("instances")) return 0;
    for (const auto& [name, instance] : service["instances"].items())
      if (instance.value("running", false)) return instance.value("pid", 0);
    return 0;
  }
  int wait_for_new_daemon(int old_pid) {
    int pid = 0;
    wait_until([&] { return (pid = daemon_pid()) != 0 && pid != old_pid; }, 5s);
    return pid;
  }

  std::vector<ordered_json> received() const {
    std::vector<ordered_json> out;
    std::istringstream lines(testsupport::read_file(at("/tmp/received.jsonl")));
    for (std::string line; std::getline(lines, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  bool has_received(std::size_t count) const { return received().size() >= count; }

  std::string syslog() const { return testsupport::read_file(at("/var/log/messages")); }
  // procd writes its log to standard error until an instance's output is
  // logged, to the system log from then on.
  std::string procd_log() const { return procd_->err() + syslog(); }
  int exits_with(const std::string& raw_status) const {
    return testsupport::count_of(procd_log(), "Instance mrvnddns::instance1 exit with error code " + raw_status + " ");
  }
  std::string diagnostics() const {
    return "procd:\n" + procd_->out() + procd_->err() + "syslog:\n" + syslog() + "ubusd:\n" + ubusd_->err() +
           (velad_ ? "velad:\n" + velad_->err() : "");
  }

  // The user id a process of the namespace runs as.
  uid_t uid_of(int pid) const {
    std::istringstream status(testsupport::read_file(at("/proc/" + std::to_string(pid) + "/status")));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return static_cast<uid_t>(-1);
  }
  uid_t owner_of(const std::string& path) const {
    struct stat info {};
    return ::lstat(at(path).c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
  }

  // A simulator on 127.0.0.1:port; with the accounts and identities of an
  // earlier one, when given.
  testsupport::Simulator& start_simulator(int port, const testsupport::Simulator* accounts_of = nullptr) {
    const std::string directory = *work_ / ("sim" + std::to_string(port));
    ::mkdir(directory.c_str(), 0700);
    if (accounts_of != nullptr)
      fs::copy_file(*work_ / ("sim" + std::to_string(accounts_of->port()) + "/sim-state.json"),
                    directory + "/sim-state.json");
    sims_.push_back(std::make_unique<testsupport::Simulator>(directory, "127.0.0.1", port));
    return *sims_.back();
  }
  static std::vector<json> events(const testsupport::Simulator& sim, const std::string& endpoint) {
    std::vector<json> out;
    std::istringstream lines(sim.events());
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line);
      if (event["endpoint"] == endpoint) out.push_back(event);
    }
    return out;
  }

  std::unique_ptr<testsupport::TempDir> work_;
  std::string root_;
  bool mounted_ = false;
  pid_t init_ = -1;
  int original_pid_namespace_ = -1;  // where this process's children went before the test
  std::map<std::string, std::string> store_env_;
  std::unique_ptr<testsupport::Child> syslogd_, ubusd_, velad_, procd_;
  std::vector<std::unique_ptr<testsupport::Simulator>> sims_;
};

class FirmwareAs : public Firmware, public ::testing::WithParamInterface<RunAs> {
 protected:
  RunAs run_as() const override { return GetParam(); }
};

// A service's whole life: start, first use reported on the bus, a crash
// respawned, stop, restart, reload with new settings, enable and disable.
using Lifecycle = FirmwareAs;

TEST_P(Lifecycle, StartRespawnStopRestartReloadEnable) {
  const bool user = GetParam() == RunAs::kUser;
  const uid_t uid = user ? kDaemonUid : 0;
  // For a daemon that runs as root, a status file of an earlier one and a
  // link planted at another's name, which it replaces (the hand-over
  // refuses both for the daemon's user: FirmwareHandOver below). The store
  // is what dorvixctl set-login and set-device wrote as root (SetUp).
  if (!user) {
    testsupport::write_file(at("/tmp/ddns.errid"), "12\n");
    fs::create_symlink("/etc/passwd", at("/tmp/ddns.date"));
  }

  auto result = service("stop");  // nothing runs yet: nothing to say
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");

  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  auto& sim = start_simulator(80);
  result = service("start");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  const int first = wait_for_new_daemon(0);
  ASSERT_GT(first, 0) << diagnostics();
  EXPECT_EQ(uid_of(first), uid);
  // procd keeps the instance's no_new_privs but applies it only to an
  // instance it starts in a jail (ujail), which this firmware root, like
  // most, does not have; the daemon sets its own.
  EXPECT_EQ(listed()["instances"]["instance1"].value("no_new_privs", false), true) << listed();
  EXPECT_NE(testsupport::read_file(at("/proc/" + std::to_string(first) + "/status")).find("\nNoNewPrivs:\t1\n"),
            std::string::npos);
  EXPECT_EQ(service("status").out, "running\n");

  // First use: the announcement with the pid procd lists, then the
  // account creation and the address update, both through the real bus.
  ASSERT_TRUE(wait_until([&] { return has_received(3); }, 10s)) << diagnostics();
  auto got = received();
  EXPECT_EQ(got[0], start_announcement(first));
  EXPECT_EQ(got[1], status_notification("Updated", "NO_ERROR"));
  EXPECT_EQ(got[2], status_notification("Updated", "NO_ERROR"));
  EXPECT_EQ(events(sim, "/oem/update").size(), 1u);
  EXPECT_EQ(testsupport::read_file(at("/tmp/ddns.errid")), "2\n");
  for (const char* file : {"/tmp/ddns.errid", "/tmp/ddns.date", "/tmp/ddns.log.morvane"})
    EXPECT_EQ(owner_of(file), uid) << file;
  // The store the script names, on flash: the identity is there, and
  // nothing of a store is in RAM.
  for (const auto& entry : fs::recursive_directory_iterator(at(kStore)))
    EXPECT_EQ(owner_of(entry.path().string().substr(root_.size())), uid) << entry.path();
  EXPECT_EQ(owner_of(kStore), uid);
  EXPECT_NE(ctl({"show"}).out.find("registration.id = cid-"), std::string::npos) << ctl({"show"}).out;
  EXPECT_FALSE(fs::exists(at("/var/lib/dorvix")));
  struct stat settings {};
  ASSERT_EQ(::stat(at("/etc/mrvnddns.conf").c_str(), &settings), 0);
  EXPECT_EQ(settings.st_uid, 0u);
  EXPECT_EQ(settings.st_gid, user ? kDaemonUid : 0u);  // its group where it has a user
  EXPECT_EQ(settings.st_mode & 07777, user ? 0640u : 0600u);
  EXPECT_EQ(owner_of("/etc/passwd"), 0u);
  EXPECT_EQ(testsupport::read_file(at("/etc/passwd")).rfind("root:x:0:0:", 0), 0u);

  // A crash is respawned, and the new daemon announces itself.
  ASSERT_EQ(in_root("kill -9 " + std::to_string(first)).status, 0);
  const int second = wait_for_new_daemon(first);
  ASSERT_GT(second, 0) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return has_received(5); }, 10s)) << diagnostics();
  got = received();
  EXPECT_EQ(got[3], start_announcement(second));
  EXPECT_EQ(got[4], status_notification("Updated", "NO_ERROR"));
  EXPECT_EQ(exits_with("9"), 1) << diagnostics();

  // Stop: the daemon's own exit on SIGQUIT, then procd forgets the service.
  const auto before_stop = Clock::now();
  result = service("stop");
  const auto stop_took = Clock::now() - before_stop;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_LT(stop_took, 2s);
  EXPECT_EQ(listed(), json::object());
  EXPECT_EQ(service("status").out, "inactive\n");
  EXPECT_EQ(exits_with("0"), 1) << diagnostics();
  result = service("stop");
  EXPECT_EQ(result.out + result.err, "") << "a second stop";

  // Restart, from a running daemon.
  ASSERT_EQ(service("start").status, 0);
  const int third = wait_for_new_daemon(0);
  ASSERT_GT(third, 0) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return has_received(7); }, 10s)) << diagnostics();
  result = service("restart");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  const int fourth = wait_for_new_daemon(third);
  ASSERT_GT(fourth, 0) << diagnostics();
  EXPECT_EQ(exits_with("0"), 2) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return has_received(9); }, 10s)) << diagnostics();
  EXPECT_EQ(received()[7], start_announcement(fourth));

  // Reload after the settings and the login changed: the daemon restarts,
  // gracefully, and takes the new provider port and host name.
  auto& other = start_simulator(81, &sim);
  write_settings("api_service = 81\n");
  ASSERT_EQ(ctl({"set-login", "--host", "other.example.net", "--email", "me@example.org", "--wan", "wan0"},
                "made-up pass\n").status, 0);
  result = service("reload");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  const int fifth = wait_for_new_daemon(fourth);
  ASSERT_GT(fifth, 0) << diagnostics();
  EXPECT_EQ(exits_with("0"), 3) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return has_received(11); }, 10s)) << diagnostics();
  EXPECT_EQ(received()[10], status_notification("Updated", "NO_ERROR"));
  EXPECT_EQ(events(other, "/oem/update").size(), 1u);
  EXPECT_EQ(testsupport::read_file(at("/tmp/ddns.log.morvane")).rfind("other.example.net updated successfully at ", 0),
            0u);
  EXPECT_EQ(uid_of(fifth), uid);

  // Never a SIGTERM (raw status 15) nor a SIGKILL from procd, and not a
  // line on standard error: no warning, no failed bus call.
  EXPECT_EQ(exits_with("15"), 0) << diagnostics();
  EXPECT_EQ(procd_log().find("sending SIGKILL"), std::string::npos) << diagnostics();
  EXPECT_EQ(syslog().find("daemon.err"), std::string::npos) << syslog();

  // Enablement: the boot and shutdown links, and nothing else.
  EXPECT_EQ(service("enabled").status, 1);
  EXPECT_EQ(service("enable").status, 0);
  EXPECT_EQ(fs::read_symlink(at("/etc/rc.d/S95mrvnddns")), "../init.d/mrvnddns");
  EXPECT_EQ(fs::read_symlink(at("/etc/rc.d/K10mrvnddns")), "../init.d/mrvnddns");
  EXPECT_EQ(service("enabled").status, 0);
  EXPECT_EQ(service("disable").status, 0);
  EXPECT_TRUE(fs::is_empty(at("/etc/rc.d")));
  EXPECT_EQ(service("enabled").status, 1);
  EXPECT_EQ(daemon_pid(), fifth) << "enablement leaves the running daemon alone";
}

INSTANTIATE_TEST_SUITE_P(Users, Lifecycle, ::testing::Values(RunAs::kRoot, RunAs::kUser),
                         [](const auto& row_info) { return row_info.param == RunAs::kRoot ? "Root" : "OwnUser"; });

// The daemon's user may call velad's notify only through the ACL file:
// without it the bus answers "Not found", and the client's words reach the
// system log through procd, which logs the instance's standard error at err.
class WithoutAcl : public Firmware {
 protected:
  RunAs run_as() const override { return RunAs::kUserWithoutAcl; }
};

TEST_F(WithoutAcl, TheBusSaysNotFoundInTheSystemLog) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator(80);
  ASSERT_EQ(service("start").status, 0);
  const int pid = wait_for_new_daemon(0);
  ASSERT_GT(pid, 0) << diagnostics();
  const std::string line = "daemon.err mrvnddns[" + std::to_string(pid) + "]: Command failed: ubus call velad notify {";
  // The start announcement and the two successes of first use.
  ASSERT_TRUE(wait_until([&] { return testsupport::count_of(syslog(), line) == 3; }, 10s)) << diagnostics();
  EXPECT_EQ(testsupport::count_of(syslog(), "} (Not found)\n"), 3) << syslog();
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(testsupport::read_file(at("/tmp/ddns.errid")), "2\n");  // the update went through all the same
}

class FirmwareInRealTime : public Firmware {};  // seconds of real time

// A daemon that cannot run (here a settings typo: status 1 at once) is
// given up after five runs, each saying why in the system log.
TEST_F(FirmwareInRealTime, ADaemonThatCannotRunIsGivenUp) {
  write_settings("api_sevrice = 81\n");
  ASSERT_EQ(service("start").status, 0);
  ASSERT_TRUE(wait_until([&] { return procd_log().find("in a crash loop") != std::string::npos; }, 10s))
      << diagnostics();
  std::this_thread::sleep_for(500ms);  // no sixth run
  EXPECT_EQ(exits_with("256"), 5) << diagnostics();  // exit status 1
  EXPECT_EQ(testsupport::count_of(syslog(), "daemon.err mrvnddns["), 5) << syslog();
  EXPECT_NE(syslog().find("api_sevrice"), std::string::npos) << syslog();
  const json service_now = listed();
  ASSERT_TRUE(service_now.contains("instances")) << service_now;
  EXPECT_FALSE(service_now["instances"]["instance1"]["running"].get<bool>());
  EXPECT_EQ(service_now["instances"]["instance1"]["exit_code"], 1);
  EXPECT_EQ(service("status").out, "not running\n");
  const auto result = service("stop");  // forgets the given-up service quietly
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(listed(), json::object());
}

// A stop while the daemon is busy: it reports what the stop cut short and
// ends by itself with status 0, before procd's SIGTERM.
struct BusyRow {
  const char* name;
  std::string misbehaviour;  // the provider's, for the first update
  std::string before_stop;   // the last notification before the stop
};

const BusyRow kBusyRows[] = {
    {"WaitingForTheProvider", "/sim/misbehave?mode=silence&seconds=20", ""},
    {"InThePauseBetweenTries", "/sim/misbehave?mode=code&code=101&count=3", "AUTHENTICATION_ERROR"},
};

void PrintTo(const BusyRow& row, std::ostream* os) { *os << row.name; }

class BusyStop : public Firmware, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(BusyStop, EndsByTheDaemonsOwnExit) {
  const BusyRow& row = GetParam();
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  auto& sim = start_simulator(80);
  sim.control(row.misbehaviour);
  ASSERT_EQ(service("start").status, 0);
  ASSERT_GT(wait_for_new_daemon(0), 0) << diagnostics();
  if (row.before_stop.empty()) {
    ASSERT_TRUE(wait_until([&] { return has_received(1); }, 10s)) << diagnostics();
    std::this_thread::sleep_for(300ms);  // the request is out, its answer does not come
    ASSERT_EQ(received().size(), 1u);
  } else {
    ASSERT_TRUE(wait_until([&] { return has_received(2); }, 10s)) << diagnostics();
    ASSERT_EQ(received()[1], status_notification("Error", row.before_stop));
  }

  const auto result = service("stop");
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(exits_with("0"), 1) << diagnostics();
  EXPECT_EQ(exits_with("15"), 0) << diagnostics();
  if (row.before_stop.empty()) {
    // The cut request, reported as unreachable; the stop ends the series,
    // so the tries left are neither made nor reported.
    const auto got = received();
    ASSERT_EQ(got.size(), 2u) << diagnostics();
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], status_notification("Error", "DNS_ERROR"));
    EXPECT_EQ(testsupport::read_file(at("/tmp/ddns.errid")), "12\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BusyStop, ::testing::ValuesIn(kBusyRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// The hand-over at every start, as the daemon's user would attack it: root
// files reached through the store or a status file's name keep their
// owner and mode, and the daemon still starts as its user.
class FirmwareHandOver : public Firmware {
 protected:
  RunAs run_as() const override { return RunAs::kUser; }

  struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owned&) const = default;
  };
  Owned owned(const std::string& path) const {
    struct stat info {};
    EXPECT_EQ(::lstat(at(path).c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid, info.st_mode & 07777};
  }
  // Root's files as they were before any start, checked after each.
  void remember_root_files() {
    for (const char* path : kRootFiles) before_[path] = owned(path);
  }
  void expect_root_files_intact(const std::string& when) {
    for (const char* path : kRootFiles) {
      ++checked_;
      const bool intact = owned(path) == before_[path];
      if (!intact) ++changed_;
      EXPECT_TRUE(intact) << path << " changed " << when;
    }
  }
  void TearDown() override {
    if (checked_ > 0) {
      record("handover_root_files_checked", checked_);
      record("handover_root_files_changed", changed_);
    }
    Firmware::TearDown();
  }
  static void record(const std::string& name, int value) {
    const char* dir = std::getenv("MRVN_FIGURES");
    if (dir == nullptr || *dir == '\0') return;
    if (FILE* figures = std::fopen((std::string(dir) + "/figures").c_str(), "a")) {
      std::fprintf(figures, "%s %d\n", name.c_str(), value);
      std::fclose(figures);
    }
  }
  // A simulator that knows the identity stored for the daemon.
  testsupport::Simulator& start_simulator_with_identity() {
    EXPECT_EQ(ctl({"set-registration", "--id", "cid-kept", "--should-exist", "1"}, "key-kept\n").status, 0);
    auto& sim = start_simulator(80);
    sim.control("/sim/identity?id=cid-kept&key=key-kept&email=me@example.org&host=home.example.net");
    return sim;
  }
  // Starts (or restarts) the service and waits for a new daemon that has
  // updated: the start's own output, the daemon's pid.
  std::pair<testsupport::RunResult, int> start_and_update(const testsupport::Simulator& sim, int old_pid) {
    const std::size_t updates = events(sim, "/oem/update").size();
    auto result = service(old_pid == 0 ? "start" : "restart");
    const int pid = wait_for_new_daemon(old_pid);
    EXPECT_GT(pid, 0) << diagnostics();
    EXPECT_TRUE(wait_until([&] { return events(sim, "/oem/update").size() > updates; }, 10s)) << diagnostics();
    return {result, pid};
  }

  static constexpr const char* kRootFiles[] = {"/etc/shadow", "/etc/passwd"};
  std::map<std::string, Owned> before_;
  int checked_ = 0, changed_ = 0;
};

// Hard links made by root (root may link any file, whatever the kernel's
// protected_hardlinks says) at an object's name in the store and at a
// status file's name: refused at each of three starts, each time named on
// the start's standard error.
TEST_F(FirmwareHandOver, HardLinksToRootFilesAreLeftAlone) {
  auto& sim = start_simulator_with_identity();
  ASSERT_EQ(::unlink(at(std::string(kStore) + "/FirmwareVersion").c_str()), 0);
  ASSERT_EQ(::link(at("/etc/shadow").c_str(), at(std::string(kStore) + "/FirmwareVersion").c_str()), 0);
  ASSERT_EQ(::link(at("/etc/passwd").c_str(), at("/tmp/ddns.errid").c_str()), 0);
  remember_root_files();
  int pid = 0;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto [result, new_pid] = start_and_update(sim, pid);
    pid = new_pid;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "dorvixctl: hand-over: /etc/dorvix/FirmwareVersion: a file with 2 links, left alone\n"
                          "dorvixctl: hand-over: /tmp/ddns.errid: a file with 2 links, left alone\n");
    expect_root_files_intact("by start " + std::to_string(start));
    EXPECT_EQ(uid_of(pid), kDaemonUid);
    EXPECT_EQ(testsupport::read_file(at("/tmp/ddns.log.morvane")).rfind("home.example.net updated successfully", 0), 0u)
        << testsupport::read_file(at("/tmp/ddns.log.morvane")) << diagnostics();
  }
  // The daemon says which status file it cannot replace.
  EXPECT_NE(syslog().find("/tmp/ddns.errid (Operation not permitted)"), std::string::npos) << syslog();
}

// Root's files whose second names, made in the daemon's store and in /tmp
// where users may link others' files, are left their only names when root
// replaces the first by a rename (as passwd does): refused at the next
// start, each named, and unchanged, while the daemon starts as its user.
TEST_F(FirmwareHandOver, RootFilesLeftWithOneNameByARenameAreLeftAlone) {
  auto& sim = start_simulator_with_identity();
  int pid = start_and_update(sim, 0).second;  // the store is the user's from here on
  ASSERT_EQ(owner_of(kStore), kDaemonUid);
  testsupport::write_file(at("/etc/ppp-secrets"), "made-up secret\n", 0600);
  const std::string serial = std::string(kStore) + "/SerialNumber";
  const std::pair<std::string, std::string> links[] = {{"/etc/shadow", serial}, {"/etc/ppp-secrets", "/tmp/ddns.date"}};
  for (const auto& [original, name] : links) {
    ASSERT_EQ(::unlink(at(name).c_str()), 0) << name;
    ASSERT_EQ(::link(at(original).c_str(), at(name).c_str()), 0) << name;
    testsupport::write_file(at(original + "+"), "the new " + original + "\n", 0600);
    ASSERT_EQ(::rename(at(original + "+").c_str(), at(original).c_str()), 0);
  }
  const auto [result, new_pid] = start_and_update(sim, pid);
  EXPECT_EQ(result.err, "dorvixctl: hand-over: /etc/dorvix/SerialNumber: owned by root (maybe another name of a file "
                        "of root's), left alone\n"
                        "dorvixctl: hand-over: /tmp/ddns.date: owned by root (maybe another name of a file of "
                        "root's), left alone\n");
  for (const auto& [original, name] : links) {
    EXPECT_EQ(owned(name), (Owned{0, 0, 0600})) << name;
  }
  EXPECT_EQ(testsupport::read_file(at(serial)), "root:made-up-hash:20000:0:99999:7:::\n");
  EXPECT_EQ(testsupport::read_file(at("/tmp/ddns.date")), "made-up secret\n");
  EXPECT_EQ(uid_of(new_pid), kDaemonUid);
}

// The race that a walk by path name loses: the daemon's user fills a
// directory of the store with many files, waits (inotify) for root to
// change the first of them, and swaps the directory for a link to /etc;
// a walk would go on changing /etc's files of the same names. The
// hand-over never enters the directory. Three rounds, each a restart.
TEST_F(FirmwareHandOver, TheStoresOwnerCannotSwapRootsFilesIn) {
  auto& sim = start_simulator_with_identity();
  remember_root_files();
  int pid = start_and_update(sim, 0).second;  // the store is the user's from here on
  ASSERT_EQ(owner_of(kStore), kDaemonUid);
  const std::string bait = std::string(kStore) + "/d";  // in the root
  int swapped = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Reaped on every way out: a child of this process left a zombie in the
    // namespace would keep its first process, and so TearDown, waiting.
    struct Reaped {
      pid_t pid;
      ~Reaped() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } attacker{::fork()};
    if (attacker.pid == 0) {
      ::close(ready[0]);
      const auto fail = [](const char* step) {
        std::fprintf(stderr, "attacker: %s: %s\n", step, std::strerror(errno));
        ::_exit(3);
      };
      if (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0) fail("chroot");
      if (::setgroups(0, nullptr) != 0 || ::setgid(kDaemonUid) != 0 || ::setuid(kDaemonUid) != 0) fail("setuid");
      if (::mkdir(bait.c_str(), 0700) != 0) fail("mkdir");
      // /etc's names in the middle of the walk's order (creation order on
      // tmpfs, or its reverse).
      for (int i = 0; i < 20000; ++i) {
        const std::string name = i == 10000 ? "shadow" : i == 10001 ? "passwd" : "f" + std::to_string(i);
        const int fd = ::open((bait + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) fail("open");
        ::close(fd);
      }
      const int watch = ::inotify_init1(IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, bait.c_str(), IN_ATTRIB) < 0) fail("inotify");
      if (::write(ready[1], "r", 1) != 1) fail("write");
      pollfd waiting{watch, POLLIN, 0};
      if (::poll(&waiting, 1, 20000) != 1) ::_exit(1);  // nobody came
      if (::rename(bait.c_str(), (bait + ".old").c_str()) != 0 || ::symlink("/etc", bait.c_str()) != 0) fail("swap");
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the attacker did not get ready: " << std::strerror(errno);
    ::close(ready[0]);
    pid = start_and_update(sim, pid).second;
    // The hand-over ran before the daemon started: an attacker still
    // waiting then waits in vain (and is killed with its holder).
    int status = 0;
    if (::waitpid(attacker.pid, &status, WNOHANG) == attacker.pid) {
      attacker.pid = -1;
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker failed";
      ++swapped;
    }
    expect_root_files_intact("in round " + std::to_string(round));
    EXPECT_EQ(uid_of(pid), kDaemonUid);
    fs::remove_all(at(bait));  // the link, if swapped, not what it names
    fs::remove_all(at(bait + ".old"));
  }
  EXPECT_EQ(swapped, 0) << "the hand-over touched the bait directory";
}

// Without a velad object on the bus the daemon's notifications go to the
// stand-in, which takes them quietly: one line at the start says so, and
// none of "Command failed" follows.
class WithoutVelad : public Firmware {
 protected:
  RunAs run_as() const override { return RunAs::kUser; }
  bool with_velad() const override { return false; }
};

TEST_F(WithoutVelad, TheStandInTakesTheNotificationsQuietly) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  auto& sim = start_simulator(80);
  const auto result = service("start");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out + result.err, "");
  const int pid = wait_for_new_daemon(0);
  ASSERT_GT(pid, 0) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return events(sim, "/oem/update").size() == 1; }, 10s)) << diagnostics();
  // The start announcement and the two first-use outcomes have been sent.
  ASSERT_TRUE(wait_until([&] { return testsupport::read_file(at("/tmp/ddns.errid")) == "2\n"; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testsupport::count_of(syslog(), "daemon.notice mrvnddns: no velad object on the bus: its notifications "
                                            "are dropped until a start finds one\n"),
            1)
      << syslog();
  EXPECT_EQ(syslog().find("Command failed"), std::string::npos) << syslog();
  EXPECT_EQ(syslog().find("daemon.err"), std::string::npos) << syslog();
}

// procd logs all of an instance's standard error at err; the daemon's own
// lines reach the system log each at its own level, tagged with its pid and
// without its name again: with no provider listening, the refused connect
// at err, the failed update's warning at warn, the script's note of a bus
// without velad at notice; the log record keeps its local5.info, and the
// request lines on standard output stay out.
TEST_F(WithoutVelad, EachLineReachesTheSystemLogAtItsOwnLevel) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  ASSERT_EQ(service("start").status, 0);
  const int pid = wait_for_new_daemon(0);
  ASSERT_GT(pid, 0) << diagnostics();
  const std::string tag = " mrvnddns[" + std::to_string(pid) + "]: ";
  const std::string warning = "daemon.warn" + tag + "warning: the update failed: Unable to reach the DDNS server";
  ASSERT_TRUE(wait_until([&] { return syslog().find(warning) != std::string::npos; }, 10s)) << diagnostics();
  const std::string log = syslog();
  EXPECT_EQ(testsupport::count_of(log, "daemon.err" + tag + "connect: Connection refused\n"), 1) << log;
  EXPECT_EQ(testsupport::count_of(log, "daemon.notice mrvnddns: no velad object on the bus"), 1) << log;
  EXPECT_EQ(testsupport::count_of(log, "local5.info t Router operation: [Dynamic DNS] host name home.example.net "
                                       "registration failure,"),
            1)
      << log;
  // Nothing of the daemon's at err but the refused connect, and nothing
  // said twice.
  EXPECT_EQ(testsupport::count_of(log, "daemon.err mrvnddns"), 1) << log;
  EXPECT_EQ(log.find(tag + "mrvnddns: "), std::string::npos) << log;
  EXPECT_EQ(log.find("POST /oem/"), std::string::npos) << log;
}

// The identity outlives what firmware does to RAM and to the image: a
// reboot empties /tmp and /var, and an upgrade replaces the image but for
// what the keep list names (sysupgrade itself does not run here: its
// archive is made from the list with the root's busybox tar). Neither
// makes the daemon create another account.
TEST_F(FirmwareHandOver, TheIdentityOutlivesARebootAndAnUpgrade) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  auto& sim = start_simulator(80);
  int pid = start_and_update(sim, 0).second;
  ASSERT_EQ(events(sim, "/oem/user_accounts").size(), 1u);
  const auto expect_same_identity = [&](const std::string& after) {
    SCOPED_TRACE(after);
    ASSERT_EQ(service("stop").status, 0);
    pid = start_and_update(sim, 0).second;
    EXPECT_EQ(events(sim, "/oem/user_accounts").size(), 1u) << "another account created";
    EXPECT_EQ(uid_of(pid), kDaemonUid);
  };

  ASSERT_EQ(service("stop").status, 0);
  for (const auto& entry : fs::directory_iterator(at("/tmp")))
    if (entry.path().filename() != "received.jsonl") fs::remove_all(entry.path());
  // (/var/run and /var/log hold the bus's socket and the test's log.)
  for (const auto& entry : fs::directory_iterator(at("/var/lib"))) fs::remove_all(entry.path());
  expect_same_identity("a reboot");

  // The files and links the list names, as sysupgrade finds them.
  auto result = in_root("tar -czf /tmp/kept.tar.gz $(find $(cat /lib/upgrade/keep.d/mrvnddns) -type f -o -type l)");
  ASSERT_EQ(result.status, 0) << result.err;
  fs::remove_all(at(kStore));
  fs::remove(at("/etc/mrvnddns.conf"));
  result = in_root("tar -xzf /tmp/kept.tar.gz -C /");
  ASSERT_EQ(result.status, 0) << result.err;
  expect_same_identity("an upgrade");
}

}  // namespace
