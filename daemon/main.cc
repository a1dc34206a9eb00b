// mrvnddns: keeps the router's host name at the DDNS provider pointed at the
// WAN address. Runs in the foreground until SIGQUIT.
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/api.h"
#include "daemon/daemon.h"
#include "store/admin.h"
#include "update/update.h"

namespace {

// The daemon holds the account password, the client key and the OEM key in
// memory: no core dump and no debugger of the same user may read them.
void keep_memory_private() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

}  // namespace

int main(int argc, char** argv) {
  keep_memory_private();
  // A log pipe whose reader went away must not end the daemon: writes to it
  // fail with EPIPE instead, which is nothing to report. Children start with
  // the default again.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  update::createAccountFlag = 0;
  api::init_crypto();
  core::install_signal_handler();
  if (int status = core::parse_command_line(argc, argv); status >= 0) return status;

  const char* conf = std::getenv("MRVNDDNS_CONF");
  const std::string path = (conf != nullptr && *conf != '\0') ? conf : "/etc/mrvnddns.conf";
  std::string error;
  if (!api::load_settings(path, api::settings, error)) {
    std::fprintf(stderr, "mrvnddns: %s\n", error.c_str());
    return 1;
  }
  if (const std::string warning = api::settings_permission_warning(path); !warning.empty())
    std::fprintf(stderr, "mrvnddns: warning: %s\n", warning.c_str());
  // One daemon per store: two would each create an account at first use.
  if (const std::string failure = dorvix::lock_store(); !failure.empty()) {
    std::fprintf(stderr, "mrvnddns: %s\n", failure.c_str());
    return 1;
  }

  core::load_login();
  if (!core::login.waninterface.empty() && ::if_nametoindex(core::login.waninterface.c_str()) == 0)
    std::fprintf(stderr, "mrvnddns: warning: no interface %s (yet); waiting for it\n",
                 core::login.waninterface.c_str());
  core::announce_start();
  // Static, so that exit(), which ends the daemon on SIGQUIT, closes it too.
  static core::AddressWatch watch;
  const core::LoopSeams seams = core::real_seams(watch);
  core::LoopState state;
  for (;;) core::poll_cycle(state, seams);
}
