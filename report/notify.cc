// The bus notification: a command line for the bus client, run through the
// shell. Every name and value is a fixed text of the program or a number.
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/descriptor.h"
#include "common/log.h"
#include "common/wait.h"
#include "report/report.h"

extern char** environ;

namespace report {

NotifTable notif_name_value;

namespace {

constexpr std::size_t kPairTextLimit = 255;
constexpr std::size_t kCommandLimit = 1023;
// The command's start, with the notification id 138.
constexpr const char* kCommandStart = "ubus call velad notify '{\"nid\":  138 , \"type\": false, ";

std::string cut(const std::string& text, std::size_t limit) { return text.substr(0, limit); }

// A descriptor that becomes readable when the process ends; -1 where the
// kernel (before 5.3) or the C library's headers have none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether the shell would find an executable ubus on PATH (an unset PATH:
// left to the shell's own default). Looked at for every notification, so
// that a client installed later is used.
bool bus_client_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return true;
  for (const char* start = path;; ++start) {
    const char* end = std::strchr(start, ':');
    std::string candidate = end != nullptr ? std::string(start, end) : std::string(start);
    if (candidate.empty()) candidate = ".";  // an empty entry is the working directory
    candidate += "/ubus";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) return true;
    if (end == nullptr) return false;
    start = end;
  }
}

// What the shell's process starts from, prepared before it exists: until
// its exec it runs on the daemon's memory, on a stack of the daemon's, and
// makes system calls only, on what is here.
struct ShellStart {
  char** argv;
  struct sigaction defaults;  // SIG_DFL
  sigset_t quit;              // SIGQUIT alone
  int exec_error;             // the child's errno when the exec failed
};

[[noreturn]] int run_shell(void* argument) {
  ShellStart& start = *static_cast<ShellStart*>(argument);
  // SIGQUIT is blocked here, as everywhere outside the daemon's waits: its
  // handler, the daemon's only one, is undone before it is unblocked, so
  // that a stop sent to the child cannot run it on the daemon's memory.
  // SIGPIPE, which the daemon ignores, would stay ignored across the exec.
  // The group lets a stop end the shell with all it started.
  ::sigaction(SIGQUIT, &start.defaults, nullptr);
  ::sigaction(SIGPIPE, &start.defaults, nullptr);
  ::setpgid(0, 0);
  ::sigprocmask(SIG_UNBLOCK, &start.quit, nullptr);
  ::execve("/bin/sh", start.argv, environ);
  start.exec_error = errno;
  ::_exit(127);  // never a return: exit() would run the daemon's handlers
}

// Starts /bin/sh -c command in a process group of its own; its pid, or -1
// with errno. A clone that shares the daemon's memory until the exec, as
// the C libraries' posix_spawn does, but without glibc's walk over every
// signal's handler (some 120 system calls) where the daemon has one to undo.
pid_t start_shell(const std::string& command) {
  char arg0[] = "sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
  ShellStart start{argv, {}, {}, 0};
  start.defaults.sa_handler = SIG_DFL;
  sigemptyset(&start.quit);
  sigaddset(&start.quit, SIGQUIT);
  // The child's stack, of this frame: the daemon is suspended until the
  // child has made its exec or ended (CLONE_VFORK).
  alignas(16) std::array<char, 8192> stack;
  const pid_t child = ::clone(run_shell, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (child > 0 && start.exec_error != 0) {
    ::waitpid(child, nullptr, 0);
    errno = start.exec_error;
    return -1;
  }
  return child;
}

}  // namespace

void set_pair(NotifTable& table, int index, const std::string& name, const std::string& value) {
  table[static_cast<std::size_t>(index)] = {cut(name, kPairTextLimit), cut(value, kPairTextLimit)};
}

std::string build_notification_command(const NotifTable& table, int count) {
  std::string command = kCommandStart;
  for (int i = 1; i <= count && i <= static_cast<int>(table.size()); ++i) {
    const NotifPair& pair = table[static_cast<std::size_t>(i - 1)];
    const char n = static_cast<char>('0' + i);  // one digit: at most 3 pairs
    // Appended piece by piece into the one text: a chain of + would make a
    // temporary text at every step.
    command.append(" \"pn").append(1, n).append("\": \"").append(pair.name);
    command.append("\", \"pv").append(1, n).append("\": \"").append(pair.value).append("\" ");
    if (i < count) command += " , ";
  }
  command += " }'";
  return cut(command, kCommandLimit);
}

int send_commandline_notification(const NotifTable& table, int count) {
  const std::string command = build_notification_command(table, count);
  if (common::stop_grace_spent()) return -1;  // the daemon is ending: given up untried
  common::show_message("Executing [%s]\n", command.c_str());
  // Without a client the shell would only say "ubus: not found" at every
  // cycle: said once instead, and the bus hears nothing.
  if (!bus_client_on_path()) {
    static bool said = false;
    if (!said) common::log_warning("no bus client (ubus) on PATH: the bus is not notified (see mrvnddns(8))");
    said = true;
    return 127;
  }
  // Not system(): it ignores SIGQUIT while it waits, and the daemon must
  // not lose its stop signal.
  const pid_t child = start_shell(command);
  if (child < 0) {
    common::log_warnx("cannot start the bus client: %s", std::strerror(errno));
    return -1;
  }
  // Awaited on a pidfd, readable once the shell has ended, in a wait that a
  // stop cuts short: no SIGCHLD handler to put in place and take back
  // around each notification. Kernels before 5.3 have no pidfd: there the
  // child is looked at every few milliseconds instead.
  const common::Fd ended_fd(open_pidfd(child));
  constexpr long long kChildPollMs = 10;
  int status = 0;
  for (;;) {
    pollfd entry{ended_fd.get(), POLLIN, 0};
    if (ended_fd.get() >= 0)
      common::wait_report(&entry, 1, -1);
    else
      common::wait_report(nullptr, 0, common::monotonic_ms() + kChildPollMs);
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) return -1;
    if (common::stop_grace_spent()) {
      // Given up at a stop: killed with all it started, since its
      // notification would come after the daemon has gone and the service
      // manager expects nothing of it left. The daemon ends at once, and
      // the init process reaps the child.
      ::kill(-child, SIGKILL);
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace report
