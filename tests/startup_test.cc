// The daemon's start as a service manager sees it: a stop that arrives at
// once, the readiness datagram, and the priority of its lines in the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testsupport::TempDir;

const std::string kSettings = "api_host = 127.0.0.1\nlogin_url = http://127.0.0.1/login/?oem=mrvn\noem_key = " +
                              std::string(testsupport::kTestOemKeyHex) + "\n";

// A datagram socket of the test's own standing in for the service
// manager's: bound to a file, or in the abstract namespace ("@NAME").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) ADD_FAILURE() << "bind " << name;
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  // Fills the socket's queue, as a manager that reads nothing would leave
  // it, so that a blocking send to it would wait for good.
  void fill_queue() const {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    int sent = 0;
    while (sent < 100000 && ::sendto(sender, "X", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) == 1)
      ++sent;
    EXPECT_EQ(errno, EAGAIN) << "after " << sent << " datagrams";
    ::close(sender);
  }
  // The next datagram, or "" when none comes within the time.
  std::string receive(int timeout_ms) const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) != 1) return "";
    char buffer[256];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    MRVN_ENTER_PRIVATE_TMP(dir_.path());
    testsupport::write_file(dir_ / "conf", kSettings, 0600);
    testsupport::write_file(dir_ / "ubus", "#!/bin/sh\nexit 0\n", 0755);
    env_ = {{"MRVNDDNS_CONF", dir_ / "conf"},
            {"DORVIX_STORE", dir_ / "store"},
            {"PATH", dir_.path() + ":" + std::getenv("PATH")}};
  }
  testsupport::Child start(const std::map<std::string, std::string>& extra, const std::vector<std::string>& args = {},
                           const std::string& name = "daemon") {
    auto env = env_;
    for (const auto& [key, value] : extra) env[key] = value;
    std::vector<std::string> argv{testsupport::daemon_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Child(argv, dir_ / (name + ".out"), dir_ / (name + ".err"), env);
  }
  std::string abstract_name() const {
    return "@mrvnddns-startup-test-" + std::to_string(::getpid()) + "-" + std::to_string(++names_);
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
  mutable int names_ = 0;
};

bool catches_sigquit(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGQUIT - 1)) & 1;
  return false;
}

// A stop sent the moment the service starts: SIGQUIT raised at the first
// thing the daemon asks of the C library ends it with status 0 once it has
// read its settings, never by the signal.
TEST_F(Startup, SigquitAtTheFirstStartUpCallEndsWithStatusZero) {
#ifdef MRVN_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime makes the first prctl and setrlimit calls itself, before main: "
                  "the plain and router builds run this case";
#endif
  int run = 0;
  for (const auto& args : {std::vector<std::string>{}, {"-D"}, {}, {"-D"}}) {
    const std::string mark = dir_ / ("mark" + std::to_string(++run));
    const char* asan = std::getenv("ASAN_OPTIONS");  // the sanitizer build: the shim may come first
    auto daemon = start({{"LD_PRELOAD", MRVN_EARLY_QUIT},
                         {"EARLY_QUIT_MARK", mark},
                         {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}},
                        args);
    const int status = daemon.wait_exit(10);
    if (!testsupport::exists(mark)) GTEST_SKIP() << "this daemon does not load preloaded libraries (a static build)";
    EXPECT_EQ(status, 0) << daemon.err();
    if (!args.empty()) {
      const std::string out = daemon.out();
      EXPECT_NE(out.find("mrvnddns starting..."), std::string::npos) << out;
      EXPECT_EQ(out.substr(out.size() - 32), "received SIGQUIT, shutting down\n") << out;
    }
  }
}

class StartupInRealTime : public Startup {};  // seconds of real time

// One READY=1 once the settings and the store are read and SIGQUIT is
// handled, to a socket named by path or in the abstract namespace.
TEST_F(StartupInRealTime, ReadyOnceTheSettingsAndTheStoreAreRead) {
  // A WAN interface that does not exist: its warning comes before READY.
  ASSERT_EQ(testsupport::run({testsupport::dorvixctl_binary(), "set-login", "--host", "home.example.net", "--email",
                              "owner@example.org", "--wan", "nosuch0"},
                             "made-up password\n", env_)
                .status,
            0);
  for (const std::string& name : {abstract_name(), dir_ / "notify"}) {
    NotifySocket manager(name);
    auto daemon = start({{"NOTIFY_SOCKET", name}});
    ASSERT_EQ(manager.receive(10000), "READY=1") << name << ": " << daemon.err();
    EXPECT_TRUE(catches_sigquit(daemon.pid()));
    EXPECT_NE(daemon.err().find("warning: no interface nosuch0 (yet); waiting for it"), std::string::npos)
        << daemon.err();
    // The store is held already: a second daemon is refused.
    const auto second = testsupport::run({testsupport::daemon_binary()}, "", env_);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another mrvnddns is running on the store"), std::string::npos) << second.err;
    EXPECT_EQ(manager.receive(1500), "") << "a second datagram";
    daemon.signal(SIGQUIT);
    EXPECT_EQ(daemon.wait_exit(5), 0);
  }
}

// A daemon that cannot run never says it is ready, so the start fails, and
// its reason is on standard error.
TEST_F(Startup, NoReadyWhenTheDaemonCannotRun) {
  NotifySocket manager(abstract_name());
  auto holder = start({{"NOTIFY_SOCKET", manager.name()}}, {}, "holder");
  ASSERT_EQ(manager.receive(10000), "READY=1") << holder.err();

  struct Case {
    std::string what, settings, store, reason;
  };
  const Case cases[] = {
      {"the shipped settings, no oem_key", "api_host = 127.0.0.1\nlogin_url = http://127.0.0.1/login/?oem=mrvn\n",
       dir_ / "other-store", "oem_key"},
      {"a malformed line", kSettings + "oem_key\n", dir_ / "other-store", ":4:"},
      {"a store another daemon holds", kSettings, dir_ / "store", "another mrvnddns is running on the store"},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dir_ / "case.conf", c.settings, 0600);
    auto daemon = start({{"NOTIFY_SOCKET", manager.name()}, {"MRVNDDNS_CONF", dir_ / "case.conf"},
                         {"DORVIX_STORE", c.store}});
    EXPECT_EQ(daemon.wait_exit(10), 1) << c.what;
    EXPECT_NE(daemon.err().find(c.reason), std::string::npos) << c.what << ": " << daemon.err();
    EXPECT_EQ(manager.receive(200), "") << c.what;
  }
  holder.signal(SIGQUIT);
  EXPECT_EQ(holder.wait_exit(5), 0);
}

// A manager that cannot be reached: the daemon runs on and says why the
// start will not complete.
TEST_F(Startup, UnreachableManagerIsReported) {
  auto daemon = start({{"NOTIFY_SOCKET", abstract_name()}});
  std::string err;
  for (int i = 0; i < 200 && err.empty(); ++i, ::usleep(25000)) err = daemon.err();
  EXPECT_NE(err.find("mrvnddns: cannot tell the service manager at @mrvnddns-startup-test-"), std::string::npos)
      << err;
  EXPECT_EQ(daemon.wait_exit(0.5), -1) << "it ended";
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(5), 0);
}

// A manager whose queue is full: the readiness datagram is not waited for
// (SIGQUIT is blocked there, so nothing would end the wait); the failure is
// said once and the daemon runs on, a stop ending it as ever.
TEST_F(Startup, AManagerWhoseQueueIsFullHoldsNothing) {
  NotifySocket manager(abstract_name());
  manager.fill_queue();
  auto daemon = start({{"NOTIFY_SOCKET", manager.name()}}, {"-D"});
  ASSERT_TRUE(daemon.wait_for_output("mrvnddns starting...", 10)) << daemon.err();
  const std::string err = daemon.err();
  EXPECT_EQ(testsupport::count_of(err, "mrvnddns: cannot tell the service manager at " + manager.name() +
                                           " that it runs: " + std::strerror(EAGAIN) + "\n"),
            1)
      << err;
  daemon.signal(SIGQUIT);
  EXPECT_EQ(daemon.wait_exit(5), 0);
}

std::string device_and_inode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::string with_priorities(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    out += (line.find("mrvnddns: warning: ") == 0 ? "<4>" : "<3>") + line;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Standard error that is the journal's stream (JOURNAL_STREAM names its
// device and inode) gets each line's priority in front, errors <3> and
// warnings <4>, the texts unchanged; standard error anywhere else, even with
// JOURNAL_STREAM set, gets the bare lines.
TEST_F(Startup, ErrorLinesCarryTheirPriorityOnlyInTheJournal) {
  NotifySocket manager(abstract_name());
  auto holder = start({{"NOTIFY_SOCKET", manager.name()}}, {}, "holder");
  ASSERT_EQ(manager.receive(10000), "READY=1") << holder.err();

  testsupport::write_file(dir_ / "bad.conf", "api_host = 127.0.0.1\n", 0600);
  testsupport::write_file(dir_ / "open.conf", kSettings, 0644);  // a warning, then the held store
  for (const std::string conf : {"bad", "open"}) {
    std::map<std::string, std::string> texts;
    for (const std::string way : {"journal", "other stream", "unset"}) {
      const std::string name = conf + "-" + std::to_string(texts.size());
      testsupport::write_file(dir_ / (name + ".err"), "");
      testsupport::write_file(dir_ / (name + ".out"), "");
      std::map<std::string, std::string> extra{{"MRVNDDNS_CONF", dir_ / (conf + ".conf")}};
      if (way == "journal") extra["JOURNAL_STREAM"] = device_and_inode(dir_ / (name + ".err"));
      if (way == "other stream") extra["JOURNAL_STREAM"] = device_and_inode(dir_ / (name + ".out"));
      auto daemon = start(extra, {}, name);
      EXPECT_EQ(daemon.wait_exit(10), 1) << conf << ", " << way;
      texts[way] = daemon.err();
    }
    const std::string plain = texts["unset"];
    ASSERT_FALSE(plain.empty()) << conf;
    EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
    EXPECT_EQ(texts["other stream"], plain) << conf;
    EXPECT_EQ(texts["journal"], with_priorities(plain)) << conf;
  }
  // Both kinds were seen.
  const std::string open_run = testsupport::read_file(dir_ / "open-0.err");
  EXPECT_EQ(open_run.rfind("<4>mrvnddns: warning: ", 0), 0u) << open_run;
  EXPECT_NE(open_run.find("\n<3>mrvnddns: another mrvnddns is running"), std::string::npos) << open_run;
  holder.signal(SIGQUIT);
  EXPECT_EQ(holder.wait_exit(5), 0);
}

}  // namespace
