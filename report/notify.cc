// The bus notification: a command line for the bus client, run through the
// shell. Every name and value is a fixed text of the program or a number.
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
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
    const int length = end != nullptr ? static_cast<int>(end - start) : static_cast<int>(std::strlen(start));
    char candidate[512];  // a longer directory is none the shell would find it in either
    std::snprintf(candidate, sizeof candidate, "%.*s/ubus", length != 0 ? length : 1, length != 0 ? start : ".");
    struct stat info {};
    if (::stat(candidate, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) return true;
    if (end == nullptr) return false;
    start = end;
  }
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
  // posix_spawn rather than system(): system() ignores SIGQUIT while it
  // waits, and the daemon must not lose its stop signal.
  char arg0[] = "sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
  // The daemon keeps SIGQUIT blocked outside its waits and ignores SIGPIPE;
  // the shell must inherit neither. It gets a process group of its own, so
  // that a stop can end it with whatever it started.
  sigset_t mask, defaults;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGQUIT);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child;
  const int spawned = ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    common::log_warnx("cannot start the bus client: %s", std::strerror(spawned));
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
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) return -1;
    pollfd entry{ended_fd.get(), POLLIN, 0};
    if (ended_fd.get() >= 0)
      common::wait_report(&entry, 1, -1);
    else
      common::wait_report(nullptr, 0, common::monotonic_ms() + kChildPollMs);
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
