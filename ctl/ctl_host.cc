// What dorvixctl's commands need to know of the host they run on: its
// service manager (how to restart the daemon, why its unit stopped) and
// whether this caller may use the store at all.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/wait.h"
#include "store/path.h"
#include "ctl/ctl.h"

namespace ctl {

namespace {

// The first executable called name on PATH, or "".
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  // An empty entry means the current directory, and the loop runs while start <= size so that a
  // trailing one counts: with "/bin:" the first pass ends at 4, the second starts at 5, the size,
  // and looks in ".".
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    const std::string dir = end > start ? rest.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    struct stat info {};
    // S_ISREG is needed because a directory that may be searched passes X_OK too.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

bool is_directory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string bus_client_on_path() { return find_on_path("ubus"); }

std::string restart_command() {
  // As sd_booted(3) tells a host that systemd runs.
  if (is_directory("/run/systemd/system")) return "systemctl restart mrvnddns";
  if (::access("/etc/init.d/mrvnddns", X_OK) == 0) return "/etc/init.d/mrvnddns restart";
  // Not a command but words: callers put the result at the end of a sentence.
  return "stop it with SIGQUIT and start it again";
}

// Asks systemctl show for the named properties of the unit, one -p each. The map is empty when
// systemctl is not found, fails or takes too long.
std::map<std::string, std::string> unit_properties(std::initializer_list<const char*> names) {
  std::map<std::string, std::string> properties;
  const std::string systemctl = find_on_path("systemctl");
  int pipe[2];
  // Close-on-exec shuts both ends in systemctl; the copy dup2 makes as its standard output lacks
  // the flag and stays open.
  if (systemctl.empty() || ::pipe2(pipe, O_CLOEXEC) != 0) return properties;
  std::vector<std::string> arguments{"systemctl", "show"};
  for (const char* name : names) {
    arguments.push_back("-p");
    arguments.push_back(name);
  }
  arguments.push_back("mrvnddns");
  std::vector<char*> argv;
  // These pointers lead into the strings of arguments, which must not change from here until the
  // fork.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  // The child makes only plain system calls, its arguments being ready; _exit leaves the stdio
  // buffers it shares with the parent unflushed.
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(pipe[1], STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(systemctl.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  std::string answer;
  // One deadline for the whole answer, not for each read: after 1200 ms, poll waits at most 1800
  // more.
  const long long deadline = common::monotonic_ms() + 3000;
  // End of file can arrive because the parent has closed its own write end. The size is tested
  // before a read of up to 256 bytes, so the answer may reach 4351.
  for (char buffer[256]; child > 0 && answer.size() < 4096;) {
    const long long left = deadline - common::monotonic_ms();
    pollfd entry{pipe[0], POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) == 0) {
      ::kill(child, SIGKILL);
      answer.clear();
      break;
    }
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  // Reaps the child on the timeout path too, where its death by SIGKILL fails WIFEXITED; a failed
  // execv shows as status 127.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return properties;
  for (std::size_t at = 0; at < answer.size();) {
    std::size_t end = answer.find('\n', at);
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(at, end - at);
    at = end + 1;
    // Split at the first '=' only: "A=b=c" gives A the value "b=c".
    if (const std::size_t equals = line.find('='); equals != std::string::npos)
      properties[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return properties;
}

// Empty when this caller may read, or with write also change, the store; otherwise the whole
// message, with the remedy.
std::string store_access_problem(bool write) {
  if (::geteuid() == 0) return "";
  const std::string store = store::store_path();
  struct stat info {};
  std::string owner = "the store's owner";
  if (::stat(store.c_str(), &info) == 0) {
    if (::access(store.c_str(), R_OK | X_OK | (write ? W_OK : 0)) == 0) return "";
    // Kept now, since getpwuid may change errno.
    const int error = errno;
    if (const passwd* user = ::getpwuid(info.st_uid); user != nullptr)
      owner += std::string(", ") + user->pw_name;
    return std::string("cannot ") + (write ? "write" : "read") + " the store " + store + ": " + std::strerror(error) +
           ": run dorvixctl as root (or as " + owner + ")";
  }
  if (errno != ENOENT) {
    return "cannot read the store " + store + ": " + std::strerror(errno) + ": run dorvixctl as root (or as " + owner +
           ")";
  }
  // A store that does not exist yet is no access problem for a reader.
  if (!write) return "";
  // A store to be made: its directory must let this caller in.
  const std::string parent = store.find('/') == std::string::npos ? "." : store.substr(0, store.rfind('/'));
  // An empty parent comes from a store directly under the root: "/x" leaves "".
  if (::access(parent.empty() ? "/" : parent.c_str(), W_OK | X_OK) == 0) return "";
  return "cannot create the store " + store + ": " + std::strerror(errno) + ": run dorvixctl as root";
}

}  // namespace ctl
