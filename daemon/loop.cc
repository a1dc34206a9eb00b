#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <getopt.h>
#include <string>

#include "common/log.h"
#include "common/secret.h"
#include "common/wait.h"
#include "common/text.h"
#include "daemon/daemon.h"
#include "report/report.h"
#include "store/dorvix.h"
#include "store/objects.h"
#include "update/update.h"

namespace core {

Login login;
int resolv_period = 30;

namespace {

constexpr int kTries = 3;
constexpr int kRetryWait = 30;
constexpr int kSuccessWait = 120;
constexpr int kFollowUpWait = 1;
constexpr std::size_t kLoginTextLimit = 127, kInterfaceLimit = 63;
constexpr const char* kProviderWord = "morvane";

using common::pending_signal;
using common::wait_unblocked;

void pause_seconds(int seconds) { wait_unblocked(nullptr, 0, seconds * 1000L); }

// What the loop does now, for the state file (report/report.h): what it
// last told, and the address of the last series of tries.
struct Doing {
  const char* now = "";
  int tries = 0;
  long long since = 0;
  char address[INET_ADDRSTRLEN] = {};
  long long sent = 0;
  long long pid = 0, started = 0;
};
Doing doing;

// Writes the state file when what the loop does changes (a wait, which has
// its own end, always does), never in a cycle that changes nothing.
void tell(const char* now, int tries = 0, int wait_seconds = 0, long long since = 0) {
  if (std::strcmp(doing.now, now) == 0 && doing.tries == tries && wait_seconds == 0) return;
  const long long time_now = std::time(nullptr);
  doing.now = now;
  doing.tries = tries;
  doing.since = since != 0 ? since : time_now;
  if (doing.pid == 0) {  // who the daemon is, read once: its pid and its start
    doing.pid = ::getpid();
    doing.started = report::process_start_time(doing.pid);
  }
  report::write_daemon_state({now, doing.since, wait_seconds != 0 ? time_now + wait_seconds : 0, tries, doing.pid,
                              doing.started, login.waninterface.c_str(), login.nhost.c_str(), doing.address,
                              doing.sent});
}

// The probe of a poll cycle: an IPv4 stream socket opened and closed
// around get_if_addr.
int probe_address(const std::string& interface_name, sockaddr_in& address) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  const int probe = get_if_addr(sock, interface_name.c_str(), address);
  ::close(sock);
  return probe;
}

}  // namespace

int parse_command_line(int argc, char** argv) {
  static const option kLongOptions[] = {{"debug", no_argument, nullptr, 'D'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = ::getopt_long(argc, argv, "h:i:u:HDR:", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'D':
        common::debugFlag = 1;
        std::fputs("Enable Debug flag to display debug messsage...\n", stdout);
        break;
      case 'H':
        std::fputs("usage: ", stdout);
        std::fputs("  -D, --Enable Debug level\n\n", stdout);  // the text and one more newline
        return 1;
      default:
        std::printf("Try `%s -H' for more information\n", argv[0]);
        return 1;
    }
  }
  std::fflush(stdout);
  return -1;
}

void generic_sig_handler(int signal_number) { pending_signal = signal_number; }

void install_signal_handler() {
  struct sigaction action {};
  action.sa_handler = generic_sig_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the signal ends the wait it interrupts
  ::sigaction(SIGQUIT, &action, nullptr);
  common::block_stop_signal();
}

void handle_sig(int signal_number) {
  if (signal_number != SIGQUIT) return;
  common::show_message("received SIGQUIT, shutting down\n");
  // The last state names the interface and host, which dorvixctl status
  // goes on showing; the login, kept for the daemon's life, is wiped after.
  tell("stopped");
  for (std::string* text : {&login.nhost, &login.user_name, &login.user_password, &login.waninterface})
    common::wipe(*text);
  std::exit(0);
}

void load_login() {
  store::HeldLogin object;
  if (DorvixGetObj_DDNSMorvaneLogin(object.out()) != 1) return;
  const void* o = object.get();
  login.nhost = store::read_text(o, store::kLoginHostOffset, store::kLoginHostSize, kLoginTextLimit);
  login.user_name = store::read_text(o, store::kLoginUserOffset, store::kLoginUserSize, kLoginTextLimit);
  login.user_password =
      store::read_text(o, store::kLoginPasswordOffset, store::kLoginPasswordSize, kLoginTextLimit);
  login.waninterface = store::read_text(o, store::kLoginWanOffset, store::kLoginWanSize, kInterfaceLimit);
}

void announce_start() {
  common::show_message("mrvnddns starting...%s %s %s\n", login.waninterface.c_str(), login.user_name.c_str(),
                       login.nhost.c_str());
  report::set_pair(report::notif_name_value, 0, "obj_name", report::kObjectName);
  report::set_pair(report::notif_name_value, 1, "Pid", common::decimal(::getpid()));
  report::send_commandline_notification(report::notif_name_value, 2);
}

int get_if_addr(int sock, const char* interface_name, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  if (std::strlen(interface_name) >= IFNAMSIZ) return -1;
  ifreq request{};
  std::copy_n(interface_name, std::strlen(interface_name), request.ifr_name);  // shorter than IFNAMSIZ: checked
  if (::ioctl(sock, SIOCGIFADDR, &request) != 0 || request.ifr_addr.sa_family != AF_INET) return -1;
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  return 0;
}

AddressWatch::AddressWatch() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

AddressWatch::~AddressWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads every queued message; true when there was one (or the queue
// overflowed, so one may have been lost). The socket hears the IPv4
// address group only, so every message is about an address.
bool AddressWatch::drain_address_events() {
  bool address_event = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != ENOBUFS)) return address_event;
    address_event = true;
  }
}

bool AddressWatch::wait(const std::string& interface_name, int seconds, sockaddr_in& address) {
  if (fd_ < 0) {
    pause_seconds(seconds);
    return false;
  }
  // After a removal that left no address, how long a new one is awaited
  // before the pause ends and the probe reports "no address".
  constexpr long long kReplacementGraceMs = 1000;
  long long deadline = common::monotonic_ms() + seconds * 1000LL;
  for (;;) {
    if (pending_signal != 0) return false;
    const long long remaining = deadline - common::monotonic_ms();
    if (remaining <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    int ready = wait_unblocked(&entry, 1, static_cast<long>(remaining));
    if (ready <= 0) return false;  // timed out, or a signal
    if (!drain_address_events()) continue;
    if (probe_address(interface_name, address) == 0) return true;
    deadline = std::min(deadline, common::monotonic_ms() + kReplacementGraceMs);
  }
}

LoopSeams real_seams(AddressWatch& watch) {
  return {
      pause_seconds,
      [&watch](const std::string& interface_name, int seconds, sockaddr_in& address) {
        return watch.wait(interface_name, seconds, address);
      },
      update::MorvaneDdns_Update,
  };
}

void poll_cycle(LoopState& state, const LoopSeams& seams) {
  if (pending_signal != 0) {
    handle_sig(pending_signal);
    pending_signal = 0;
  }
  // The idle wait that ended this cycle's predecessor has just probed the
  // address it woke for: that is this cycle's probe.
  sockaddr_in address = state.probed;
  const int probe = state.have_probe ? 0 : probe_address(login.waninterface, address);
  state.have_probe = false;
  if (probe != 0) {
    tell(::if_nametoindex(login.waninterface.c_str()) == 0 ? "no-interface" : "no-address");
    common::show_message("Sleep %d sec...\n", resolv_period);
    seams.pause(resolv_period);
    return;
  }
  std::array<unsigned char, 4> probed;
  std::memcpy(probed.data(), &address.sin_addr, probed.size());
  if (probed == state.last_accepted && update::createAccountFlag == 0) {
    if (state.gave_up_at != 0)
      tell("gave-up", kTries, 0, state.gave_up_at);
    else
      tell("watching");
    state.have_probe = seams.idle(login.waninterface, resolv_period, state.probed);
    return;
  }
  // Accepted before the tries: a failed series is not repeated for the same
  // address, only after it changes again.
  state.last_accepted = probed;
  state.gave_up_at = 0;
  ::inet_ntop(AF_INET, probed.data(), doing.address, sizeof doing.address);
  update::createAccountFlag = 0;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    doing.sent = std::time(nullptr);
    tell("updating", attempt);
    if (seams.update(kProviderWord, login.nhost, login.user_name, login.user_password) == 0) {
      if (update::createAccountFlag != 0) {
        tell("resting", 0, kFollowUpWait);
        seams.pause(kFollowUpWait);
        common::show_message("Sleep 1 sec...\n");
      } else {
        tell("resting", 0, kSuccessWait);
        seams.pause(kSuccessWait);
        common::show_message("Sleep %d sec...\n", kSuccessWait);
      }
      return;
    }
    if (attempt == kTries) {
      state.gave_up_at = std::time(nullptr);
      tell("gave-up", kTries, 0, state.gave_up_at);
    } else {
      tell("retrying", attempt, kRetryWait);
    }
    common::show_message("Sleep %d sec...\n", kRetryWait);
    seams.pause(kRetryWait);
    // A stop ends the series: the tries it leaves out are not made, and so
    // not reported, and the status files keep the last real outcome.
    if (pending_signal != 0) return;
  }
}

}  // namespace core
