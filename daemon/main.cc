// mrvnddns: keeps the router's host name at the DDNS provider pointed at the
// WAN address. Runs in the foreground until SIGQUIT.
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/api.h"
#include "daemon/daemon.h"
#include "store/dorvix.h"
#include "update/update.h"

int main(int argc, char** argv) {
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
  if (int failure = dorvix::lock_store(); failure != 0) {
    if (failure == EWOULDBLOCK)
      std::fprintf(stderr, "mrvnddns: another mrvnddns is running on the store %s\n", dorvix::store_path().c_str());
    else
      std::fprintf(stderr, "mrvnddns: cannot lock the store %s: %s\n", dorvix::store_path().c_str(),
                   std::strerror(failure));
    return 1;
  }

  core::load_login();
  if (!core::login.waninterface.empty() && ::if_nametoindex(core::login.waninterface.c_str()) == 0)
    std::fprintf(stderr, "mrvnddns: warning: no interface %s (yet); waiting for it\n",
                 core::login.waninterface.c_str());
  core::announce_start();
  core::AddressWatch watch;
  const core::LoopSeams seams = core::real_seams(watch);
  core::LoopState state;
  for (;;) core::poll_cycle(state, seams);
}
