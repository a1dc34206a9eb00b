// The bus notification: a command line for the bus client, run through the
// shell. Every name and value is a fixed text of the program or a number.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/trace.h"
#include "report/report.h"

extern char** environ;

namespace report {

NotifTable notif_name_value;

namespace {

constexpr std::size_t kPairTextLimit = 255;
constexpr std::size_t kCommandLimit = 1023;
constexpr int kNotificationId = 138;

std::string cut(const std::string& text, std::size_t limit) { return text.substr(0, limit); }

}  // namespace

void set_pair(NotifTable& table, int index, const std::string& name, const std::string& value) {
  table[static_cast<std::size_t>(index)] = {cut(name, kPairTextLimit), cut(value, kPairTextLimit)};
}

std::string build_notification_command(const NotifTable& table, int count) {
  std::string command =
      "ubus call velad notify '{\"nid\":  " + std::to_string(kNotificationId) + " , \"type\": false, ";
  for (int i = 1; i <= count && i <= static_cast<int>(table.size()); ++i) {
    const NotifPair& pair = table[static_cast<std::size_t>(i - 1)];
    const std::string n = std::to_string(i);
    command += " \"pn" + n + "\": \"" + pair.name + "\", \"pv" + n + "\": \"" + pair.value + "\" ";
    if (i < count) command += " , ";
  }
  command += " }'";
  return cut(command, kCommandLimit);
}

int send_commandline_notification(const NotifTable& table, int count) {
  const std::string command = build_notification_command(table, count);
  common::show_message("Executing [%s]\n", command.c_str());
  std::fflush(nullptr);  // the child must not repeat our buffered output
  // posix_spawn rather than system(): system() ignores SIGQUIT while it
  // waits, and the daemon must not lose its stop signal.
  char arg0[] = "sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
  // The daemon keeps SIGQUIT blocked outside its waits and ignores SIGPIPE;
  // the shell must inherit neither.
  sigset_t mask, defaults;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGQUIT);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child;
  const int spawned = ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace report
