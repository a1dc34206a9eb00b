// mrvnddns: keeps the router's host name at the DDNS provider pointed at the
// WAN address. Runs in the foreground until SIGQUIT.
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "api/encoding.h"
#include "common/descriptor.h"
#include "common/log.h"
#include "daemon/daemon.h"
#include "report/report.h"
#include "settings/settings.h"
#include "store/admin.h"
#include "store/path.h"
#include "update/update.h"

namespace {

// The daemon holds the account password, the client key and the OEM key in
// memory: no core dump and no debugger of the same user may read them.
void keep_memory_private() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Nothing it runs (the bus client) gains privileges through a set-id
  // file, under any service manager: procd applies its own no_new_privs
  // only to jailed instances.
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// Under systemd (Type=notify) a start succeeds only once this datagram
// arrives, so a daemon that cannot run fails the start itself, its reason in
// the journal. NOTIFY_SOCKET names the manager's datagram socket, with "@"
// for one in the abstract namespace. Sent without waiting: SIGQUIT is
// blocked here, so a manager whose queue is full would hold the daemon for
// good; a datagram that cannot go is said, and the daemon runs on.
void tell_manager_ready() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  int failure = ENAMETOOLONG;
  if (length <= sizeof address.sun_path) {
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    constexpr std::string_view kReady = "READY=1";
    const common::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0 &&
        ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) == 0 &&
        ::send(sock.get(), kReady.data(), kReady.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kReady.size()))
      return;
    failure = errno;
  }
  common::log_warnx("cannot tell the service manager at %s that it runs: %s", name, std::strerror(failure));
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: from here on a SIGQUIT, a stop however early, ends the
  // daemon with status 0. Until the handler is set it would kill it.
  core::install_signal_handler();
  keep_memory_private();
  // A log pipe whose reader went away must not end the daemon: writes to it
  // fail with EPIPE instead, which is nothing to report. Children start with
  // the default again.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  update::createAccountFlag = 0;
  api::init_crypto();
  common::detect_journal_stream();
  // procd logs all of an instance's standard error at one priority (err):
  // its script asks for the system log, where each line keeps its own.
  if (const char* log = std::getenv("MRVNDDNS_LOG"); log != nullptr && std::strcmp(log, "syslog") == 0)
    common::log_to_system_log();
  if (int status = core::parse_command_line(argc, argv); status >= 0) return status;

  const char* conf = std::getenv("MRVNDDNS_CONF");
  const std::string path = (conf != nullptr && *conf != '\0') ? conf : "/etc/mrvnddns.conf";
  std::string error;
  if (!settings::load_settings(path, settings::current, error)) {
    common::log_warnx("%s", error.c_str());
    return 1;
  }
  if (const std::string warning = settings::settings_permission_warning(path); !warning.empty())
    common::log_warning("%s", warning.c_str());
  // One daemon per store: two would each create an account at first use.
  if (const std::string failure = store::lock_store(); !failure.empty()) {
    common::log_warnx("%s", failure.c_str());
    return 1;
  }

  // Root running the daemon by hand on the daemon's user's store leaves that
  // user the status files it makes, as it does the store's objects and lock.
  if (struct stat store {}; ::geteuid() == 0 && ::stat(store::store_path().c_str(), &store) == 0 && store.st_uid != 0)
    report::set_status_owner(store.st_uid, store.st_gid);

  core::load_login();
  if (!core::login.waninterface.empty() && ::if_nametoindex(core::login.waninterface.c_str()) == 0)
    common::log_warning("no interface %s (yet); waiting for it", core::login.waninterface.c_str());
  // The settings and the store are read and SIGQUIT is handled: running.
  tell_manager_ready();
  core::announce_start();
  // Static, so that exit(), which ends the daemon on SIGQUIT, closes it too.
  static core::AddressWatch watch;
  const core::LoopSeams seams = core::real_seams(watch);
  core::LoopState state;
  for (;;) core::poll_cycle(state, seams);
}
