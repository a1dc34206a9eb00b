/*
 * Starts the programs under test, captures what they print, and builds the surroundings the tests
 * need: scratch directories, loopback sockets, a store record, a staged firmware root and a
 * private /tmp. One fork-and-exec helper serves both the call that waits for a program to end and
 * the class that keeps one running in the background; the simulator is such a background program,
 * held until it reports that it listens. Waits poll against a deadline, so a hung program shows up
 * as a failed result instead of a stuck suite. Two pieces of state are process-wide: the directory
 * the binaries are taken from, which affects only paths asked for after it is set, and the list of
 * kept directories, which is worked off when the process ends.
 */
#include "tests/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "store/dorvix.h"
#include "store/objects.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Only the child goes past the fork check; the parent returns at once with the pid and still has
// to close its own copies of the three descriptors. SIGQUIT and SIGPIPE go back to their defaults
// because an ignored signal stays ignored across exec. A program that cannot be executed ends with
// 127, as in a shell.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
            const std::map<std::string, std::string>& env) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // These entries are added to the inherited environment, replacing variables of the same name;
  // the rest of the parent's environment stays visible to the program.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::signal(SIGQUIT, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> args;
  // execvp wants pointers to mutable characters but does not write through them, and the strings
  // outlive the call because argv does.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Folds a wait status into one number the way a shell does: exit code 3 stays 3, and death by
// SIGKILL (9) becomes 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters inside this string, so the path is copied into path_
  // only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "mrvn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that is missing or cannot be opened reads as an empty string, so a caller that must tell
// the two apart has to check separately.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  // The stream is a temporary that is flushed and closed at the end of this statement, so the
  // content is complete before the mode changes. Setting the mode with chmod makes it exact,
  // whatever the umask is.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target
  // does not.
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Input and output go through files rather than pipes, so a program that prints a lot cannot block
// on a full pipe while the parent only waits. A run over its time limit is killed and reported as
// 137.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env, int timeout_s) {
  TempDir dir;
  write_file(dir / "in", input);
  int in_fd = ::open((dir / "in").c_str(), O_RDONLY);
  int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = spawn(argv, in_fd, out_fd, err_fd, env);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  RunResult result;
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  // With WNOHANG a result of 0 means the program is still running; another value ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // After the kill, a blocking wait reaps the child and fills in status, which then carries
    // SIGKILL for decode_status.
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  result.status = decode_status(status);
  // Both files have to be read before returning, since dir deletes them when it goes out of scope.
  result.out = read_file(dir / "out");
  result.err = read_file(dir / "err");
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
             const std::map<std::string, std::string>& env)
    : out_path_(out_path), err_path_(err_path) {
  int in_fd = ::open("/dev/null", O_RDONLY);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // One path: one stream for both, as systemd gives a service.
  int err_fd = err_path == out_path ? ::dup(out_fd) : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = spawn(argv, in_fd, out_fd, err_fd, env);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping moves ownership of the process without ever having two owners. A process this object
// held before goes to the other object and is killed when that one is destroyed.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(out_path_, other.out_path_);
  std::swap(err_path_, other.err_path_);
  return *this;
}

Child::~Child() {
  // The guard matters because kill treats 0 and -1 as groups of processes, not as one; wait_exit
  // stores -1 once the child has been reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::wait_for_output(const std::string& text, double timeout_s, int count) const {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < deadline) {
    if (count_of(out(), text) >= count) return true;
    ::usleep(10000);
  }
  // One more look after the deadline catches text that arrived during the last sleep.
  return count_of(out(), text) >= count;
}

// Returns the decoded status, or -1 when time runs out; the child then keeps running and stays
// owned by this object.
int Child::wait_exit(double timeout_s) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  int status = 0;
  while (Clock::now() < deadline) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The kernel may give a reaped pid to another process, so it is forgotten here and the
      // destructor leaves it alone.
      pid_ = -1;
      return decode_status(status);
    }
    ::usleep(5000);
  }
  return -1;
}

void Child::signal(int number) const { ::kill(pid_, number); }

// The condition is tested at least once, even with a timeout of zero, because the last line asks
// again after the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Matches do not overlap, as each search resumes behind the previous match: "aa" is found twice in
// "aaaa", not three times.
int count_of(const std::string& text, const std::string& piece) {
  int count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// The address leaves the port at 0, so the kernel picks a free one and getsockname reads it back.
// The socket is already listening when the constructor returns, so a client may connect before the
// thread reaches its first accept.
LoopbackServer::LoopbackServer(std::function<void(int fd)> handler, int max_connections) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("loopback server");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, handler, max_connections] {
    // Connections are served one after another on this single thread; a slow handler holds up the
    // next client, which waits in the listen queue.
    for (int served = 0; served < max_connections; ++served) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 30000) != 1) return;  // bounded: no client for 30 s ends it
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      handler(fd);
      ::close(fd);
      // Counted only after the handler has returned and the connection is closed, so wait_served
      // also tells that the handler's work is done.
      ++served_;
    }
  });
}

bool LoopbackServer::wait_served(int count, double timeout_s) const {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (served_ < count && Clock::now() < deadline) ::usleep(1000);
  return served_ >= count;
}

// The shutdown wakes a thread waiting in poll, which could otherwise hold up the join for as long
// as 30 seconds. The descriptor is closed only after the join, so the thread cannot end up using a
// number that has been reused.
LoopbackServer::~LoopbackServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

// The figure goes into the test's own report and, when MRVN_FIGURES names a directory, also as a
// "name value" line into a file there.
void record_figure(const std::string& name, int value) {
  ::testing::Test::RecordProperty(name, value);
  const char* directory = std::getenv("MRVN_FIGURES");
  if (directory == nullptr || *directory == '\0') return;
  const std::string line = name + " " + std::to_string(value) + "\n";
  // O_APPEND puts each line at the current end of the file, so figures from several test processes
  // add up instead of overwriting each other.
  const int fd = ::open((std::string(directory) + "/figures").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

// Runs body in a forked child, so the limit never touches the test process. The result is the raw
// wait status, to be read with WIFEXITED or WIFSIGNALED, or -1 if the fork or the wait failed.
int with_file_size_limit(std::size_t bytes, bool ignore_sigxfsz, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // With the signal ignored, a write beyond the limit fails with EFBIG and body can see the
    // error; otherwise SIGXFSZ kills the child at that write.
    if (ignore_sigxfsz) ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered; the hard limit is passed back as it was read.
    limit.rlim_cur = bytes;
    // Exit code 100 marks a limit that could not be set. The child leaves through _exit so that it
    // does not run the parent's exit handlers and static destructors, which would remove the kept
    // directories.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Nothing ever accepts here. Once the filler connection occupies the queue, Linux drops further
// connection requests, so a client's connect hangs until its own timeout instead of being refused.
SynDroppingListener::SynDroppingListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A backlog of 0 holds one connection: the filler's.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  // Assigned last, so port_ is set only when the queue has really been filled.
  port_ = ntohs(address.sin_port);
}

SynDroppingListener::~SynDroppingListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

// Returns as soon as the headers and the announced body are there. On a timeout, an error or a
// closed connection it returns whatever has arrived so far.
std::string read_http_request(int fd, int timeout_ms) {
  std::string request;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t header_end = request.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      std::size_t length = 0;
      // The length counts only when it stands in the headers, not in the body; the 16 skipped
      // characters are "Content-Length: " itself.
      if (std::size_t at = request.find("Content-Length: "); at != std::string::npos && at < header_end)
        length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n": with header_end at 50 and a length of 10, the
      // request is whole at 64 bytes.
      if (request.size() >= header_end + 4 + length) return request;
    }
    // Recomputed on each round, so the timeout bounds the whole request and a client sending byte
    // by byte cannot stretch it.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, left) != 1) return request;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return request;
    request.append(buffer, static_cast<std::size_t>(n));
  }
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a peer that has gone away into an error return instead of a SIGPIPE that would end the
// test process.
void send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// host must be a numeric IPv4 address, as inet_pton does no name lookup. The result is the body
// alone, without the status line, and it is empty when the connection fails or no complete headers
// arrive.
std::string http_get(const std::string& host, int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    send_all(fd, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    char buffer[4096];
    pollfd entry{fd, POLLIN, 0};
    // An HTTP/1.0 server closes the connection after its answer, which ends this loop; 5 seconds
    // of silence end it too.
    while (::poll(&entry, 1, 5000) == 1) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// Takes two digits per byte, so "0a1f" gives the bytes 0x0a and 0x1f; a single digit left at the
// end is dropped. stoi throws if a pair does not start with a hex digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes: 0xaf
  // gives digits[10] and digits[15], "af".
  for (unsigned char c : bytes) (out += digits[c >> 4]) += digits[c & 15];
  return out;
}

// Builds the record byte by byte at the store's offsets. The caller keeps id and key shorter than
// their fields, so that the zero fill ends each text.
void store_registration(const std::string& id, const std::string& key, int should_exist) {
  unsigned char record[store::kRegisterSize] = {};
  std::memcpy(record + store::kRegisterIdOffset, id.data(), id.size());
  std::memcpy(record + store::kRegisterKeyOffset, key.data(), key.size());
  // The flag takes exactly four bytes in the record, whatever the size of int, and memcpy needs no
  // alignment at its offset.
  const std::int32_t flag = should_exist;
  std::memcpy(record + store::kRegisterShouldExistOffset, &flag, sizeof flag);
  ASSERT_NE(DorvixSetObj_DDNSMorvaneRegisterD(record), 0);
}

Simulator::Simulator(const std::string& directory, const std::string& host, int port,
                     const std::string& oem_key_hex)
    : host_(host) {
  const std::string key_file = directory + "/oem.key";
  write_file(key_file, oem_key_hex + "\n", 0600);
  events_path_ = directory + "/sim-events.jsonl";
  // An ephemeral port is found by binding one and handing its number on.
  if (port == 0) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    ::close(probe);
  }
  port_ = port;
  // The temporary Child is moved into the member, which from then on owns the process and kills it
  // on destruction.
  child_ = Child({simulator_binary(), "--listen", host + ":" + std::to_string(port), "--oem-key-file", key_file,
                  "--state", directory + "/sim-state.json", "--events", events_path_},
                 directory + "/sim.out", directory + "/sim.err");
  // The constructor returns only once the simulator says it listens, so tests can connect right
  // away. If this throws, the already built child_ member is still destroyed and takes the process
  // down with it.
  if (!child_.wait_for_output("listening on", 10)) throw std::runtime_error("simulator did not start: " + child_.err());
}

namespace {
std::string binary_directory;
// Keeps only the file name of the built path when a directory is set: "/build/tool" with
// "/opt/bin" becomes "/opt/bin/tool".
std::string binary(const std::string& built) {
  return binary_directory.empty() ? built : binary_directory + "/" + std::filesystem::path(built).filename().string();
}
}  // namespace

void set_binary_directory(const std::string& directory) { binary_directory = directory; }
std::string daemon_binary() { return binary(MRVN_DAEMON_BINARY); }
std::string dorvixctl_binary() { return binary(MRVN_DORVIXCTL_BINARY); }
std::string simulator_binary() { return binary(MRVN_SIMULATOR_BINARY); }
std::string fast_pauses_shim() { return binary(MRVN_FAST_PAUSES_SHIM); }

void copy_program(const std::string& from, const std::string& to) {
  const std::string bytes = read_file(from);
  ASSERT_FALSE(bytes.empty()) << from;
  write_file(to, bytes, 0755);
}

// Finds the dynamic loader a program asks for by walking its ELF program headers. The answer is
// empty for a statically linked program, as for anything that is not a 64-bit ELF file.
std::string interpreter_of(const std::string& elf) {
  Elf64_Ehdr header{};
  if (elf.size() < sizeof header) return "";
  std::memcpy(&header, elf.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return "";
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    // The stride is the entry size given in the header, and the next check keeps an entry that
    // runs past the end of a cut-off file from being read.
    const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
    if (at + sizeof segment > elf.size()) return "";
    std::memcpy(&segment, elf.data() + at, sizeof segment);
    // The segment's size includes the terminating NUL, which is left off: 28 bytes hold the 27
    // characters of "/lib64/ld-linux-x86-64.so.2".
    if (segment.p_type == PT_INTERP && segment.p_offset + segment.p_filesz <= elf.size())
      return std::string(elf.data() + segment.p_offset, segment.p_filesz > 0 ? segment.p_filesz - 1 : 0);
  }
  return "";
}

// The mount point and the lib and lib64 directories must already exist under root, since neither
// mount nor create_symlink makes them.
void mount_host_libraries(const std::string& root) {
  const std::string libraries = "/usr/lib/x86_64-linux-gnu";
  ASSERT_EQ(::mount(libraries.c_str(), (root + libraries).c_str(), nullptr, MS_BIND, nullptr), 0);
  // Linux ignores the read-only flag on the call that creates a bind mount, so a second remount is
  // needed to keep programs in root from changing the host's libraries.
  ASSERT_EQ(::mount(nullptr, (root + libraries).c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  std::filesystem::create_symlink("../usr/lib/x86_64-linux-gnu", root + "/lib/x86_64-linux-gnu");
  // This link is absolute, so it leads to the copy under root only for a process that has root as
  // its root directory.
  std::filesystem::create_symlink("/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", root + "/lib64/ld-linux-x86-64.so.2");
}

// applets holds one name per line. Names already present in bin are left alone, so a program
// staged there earlier wins over the busybox applet.
void install_busybox(const std::string& root, const std::string& applets) {
  copy_program("/usr/bin/busybox", root + "/bin/busybox");
  std::istringstream names(applets);
  for (std::string name; std::getline(names, name);)
    if (!name.empty() && !std::filesystem::exists(root + "/bin/" + name))
      std::filesystem::create_symlink("busybox", root + "/bin/" + name);
}

void stage_firmware(const std::string& cmake, const std::string& tree, const std::string& root) {
  const auto staged = run({cmake, "--install", tree, "--component", "firmware", "--prefix", root}, "", {}, 60);
  ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
  // The loader is read from the staged daemon itself, so the root gets the one that this build
  // needs; a static build yields an empty name and nothing is copied.
  const std::string loader = interpreter_of(read_file(root + "/usr/sbin/mrvnddns"));
  if (!loader.empty() && !std::filesystem::exists(root + loader)) {
    std::filesystem::create_directories(std::filesystem::path(root + loader).parent_path());
    copy_program(loader, root + loader);
  }
}

// Connecting tells a live socket from a leftover file: a socket file whose owner has gone still
// exists but refuses the connection.
bool accepts_connections(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so with Linux's 108-byte field at most 107
  // characters fit.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Being root is not enough, as a container may still forbid new namespaces, so it is tried for
// real; a missing unshare program gives 127 and counts as no.
bool can_use_namespaces() {
  if (::geteuid() != 0) return false;
  return run({"unshare", "--net", "--mount", "true"}).status == 0;
}

namespace {

// The kept temporary directories are mount points in the private /tmp, so
// their holders cannot remove them there; the directories underneath, in
// the host's /tmp, are removed once empty as the process ends.
struct KeptDirectories {
  int host_tmp = -1;
  std::vector<std::string> names;  // relative to the host's /tmp
  ~KeptDirectories() {
    // AT_REMOVEDIR removes only empty directories, so one that still has content stays.
    for (const auto& name : names) ::unlinkat(host_tmp, name.c_str(), AT_REMOVEDIR);
    if (host_tmp >= 0) ::close(host_tmp);
  }
};
KeptDirectories kept_directories;

}  // namespace

// Returns an empty string on success and otherwise the reason; skip is true only when the caller
// is not root, so other failures can count as real ones. Making all mounts private first keeps the
// new tmpfs from spreading back to the host.
std::string enter_private_tmp(const std::vector<std::string>& keep, bool& skip) {
  skip = ::geteuid() != 0;
  if (skip) return "needs root for a private /tmp, where the daemon writes its status files (run as root, as CI does)";
  std::vector<std::string> kept = keep;
  for (const auto& program : {daemon_binary(), dorvixctl_binary(), simulator_binary(), fast_pauses_shim()})
    if (!program.empty()) kept.push_back(std::filesystem::path(program).parent_path().string());
  // Opened once this namespace has its own copy of the mounts, which a bind
  // mount may take its source from.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no private mount namespace: ") + std::strerror(errno);
  kept_directories.host_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The descriptors are taken before the tmpfs covers /tmp, because afterwards the old directories
  // can no longer be reached by path.
  std::vector<std::pair<std::string, int>> held;
  for (const auto& path : kept) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    held.emplace_back(path, fd);
  }
  // Only the caller's own directories are listed for removal, not those of the programs; substr(5)
  // strips "/tmp/", turning "/tmp/abc" into "abc".
  for (const auto& path : keep)
    if (path.rfind("/tmp/", 0) == 0) kept_directories.names.push_back(path.substr(5));
  std::string failed;
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
    failed = std::string("no private /tmp: ") + std::strerror(errno);
  // The loop goes through all entries even after a failure, so that each descriptor gets closed;
  // the first error is the one reported.
  for (const auto& [path, fd] : held) {
    if (failed.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(path, ignored);
      // The /proc/self/fd name leads to the directory that was opened earlier, beneath the tmpfs,
      // and the bind mount makes it appear again at its old path.
      if (::mount(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        failed = "cannot keep " + path + " in the private /tmp: " + std::strerror(errno);
    }
    ::close(fd);
  }
  return failed;
}

}  // namespace testsupport
