// Helpers shared by the tests: temporary directories, child processes with
// captured output, small loopback servers and the provider simulator.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh directory, removed with its contents at scope exit.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
bool exists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end with the given standard input and extra
// environment, for at most timeout_s seconds.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::map<std::string, std::string>& env = {}, int timeout_s = 20);

// A program left running, its output going to files (one stream for both
// when the paths are the same); killed at scope exit.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
        const std::map<std::string, std::string>& env = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  // True once the standard output holds text `count` times.
  bool wait_for_output(const std::string& text, double timeout_s, int count = 1) const;
  // Exit status (or 128 + signal), -1 when it has not ended in time.
  int wait_exit(double timeout_s);
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

int count_of(const std::string& text, const std::string& piece);

// True once done() is, asked every 10 ms for at most timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A program copied into a root a test lays out, mode 0755 (a failure when
// there is nothing to copy).
void copy_program(const std::string& from, const std::string& to);
// The program interpreter an x86-64 executable names (its C library's
// loader, which a root must hold for it to run), "" for a static one.
std::string interpreter_of(const std::string& elf);

// Pieces of the router root that the firmware tests lay out, in ROOT,
// whose /lib64 and /usr/lib/x86_64-linux-gnu already exist:
// this machine's C library, read-only at its x86-64 places;
void mount_host_libraries(const std::string& root);
// busybox at /bin/busybox and a link in /bin for each of its applets not
// already there (`applets`: what busybox --list prints);
void install_busybox(const std::string& root, const std::string& applets);
// the firmware component of the build tree, as the package recipe installs
// it, and the loader a daemon built against another C library names.
void stage_firmware(const std::string& cmake, const std::string& tree, const std::string& root);

// A figure for the hardening report: a property of the running case, and a
// line "name value" appended to $MRVN_FIGURES/figures when that is set.
void record_figure(const std::string& name, int value);

// Runs body in a child process whose file size limit is `bytes`, so that no
// other file of the test meets the limit, and returns the child's wait
// status. A write past the limit raises SIGXFSZ, which kills the child
// (a writer cut off halfway) unless ignore_sigxfsz makes the write fail
// instead. The child's exit status is body's result.
int with_file_size_limit(std::size_t bytes, bool ignore_sigxfsz, const std::function<int()>& body);

// A loopback TCP server on an ephemeral port whose handler gets each
// accepted connection (at most max_connections, then it stops).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> handler, int max_connections = 8);
  ~LoopbackServer();
  int port() const { return port_; }
  std::string service() const { return std::to_string(port_); }
  // True once `count` connections have been handled (within timeout_s).
  bool wait_served(int count, double timeout_s = 5) const;

 private:
  std::atomic<int> served_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback listener whose queue is full, so that it drops every further
// SYN as a filtering firewall would: a connect to it gets no answer. Port 0
// when it could not be made.
class SynDroppingListener {
 public:
  SynDroppingListener();
  SynDroppingListener(const SynDroppingListener&) = delete;
  SynDroppingListener& operator=(const SynDroppingListener&) = delete;
  ~SynDroppingListener();
  int port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1;
  int port_ = 0;
};

// Reads one HTTP request (headers and Content-Length body) from fd.
std::string read_http_request(int fd, int timeout_ms = 3000);
void send_all(int fd, const std::string& bytes);

// A GET to a loopback server; the body of the answer, or "" on failure.
std::string http_get(const std::string& host, int port, const std::string& path);

std::string from_hex(const std::string& hex);
std::string to_hex(const std::string& bytes);

// Writes the registration object directly: id, key and should_exist.
void store_registration(const std::string& id, const std::string& key, int should_exist);

// A made-up OEM key used by every test; never a real one.
inline constexpr const char* kTestOemKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The provider simulator on host:port (port 0: an ephemeral one).
class Simulator {
 public:
  Simulator(const std::string& directory, const std::string& host = "127.0.0.1", int port = 0,
            const std::string& oem_key_hex = kTestOemKeyHex);
  int port() const { return port_; }
  std::string events() const { return read_file(events_path_); }
  std::string control(const std::string& path_and_query) const { return http_get(host_, port_, path_and_query); }

 private:
  std::string host_;
  int port_ = 0;
  std::string events_path_;
  Child child_;
};

// Paths of the built programs; a test that hides their directory (by
// mounting over it) copies them elsewhere and points here.
void set_binary_directory(const std::string& directory);
std::string daemon_binary();
std::string dorvixctl_binary();
std::string simulator_binary();
// The preload shim that shortens the daemon's plain pauses
// (tests/shim/fast_pauses.cc); Router::fast_pauses uses it.
std::string fast_pauses_shim();

// True when this process may create network and mount namespaces.
bool can_use_namespaces();

// Gives this test process (and so every program it starts) a /tmp of its
// own, an empty tmpfs in a private mount namespace, so that the daemon's
// status files never reach the host's. The paths in `keep` (the test's
// temporary directories, which live under /tmp) stay where they are, and
// so do the programs under test. "" when done, otherwise why not, with
// `skip` set when the reason is that this is not root.
std::string enter_private_tmp(const std::vector<std::string>& keep, bool& skip);

// Whether a server listens on the Unix socket at path (a bus daemon, or with
// SOCK_DGRAM a system logger, that has started).
bool accepts_connections(const std::string& path, int type = SOCK_STREAM);

}  // namespace testsupport

// In a test body or SetUp: the private /tmp of enter_private_tmp, keeping
// the paths given; without root the case is skipped, saying so.
#define MRVN_ENTER_PRIVATE_TMP(...)                                                   \
  do {                                                                                \
    bool mrvn_skip = false;                                                           \
    const std::string mrvn_why = testsupport::enter_private_tmp({__VA_ARGS__}, mrvn_skip); \
    if (mrvn_skip) GTEST_SKIP() << mrvn_why;                                          \
    ASSERT_EQ(mrvn_why, "");                                                          \
  } while (0)
