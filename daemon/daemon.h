// The daemon core: command line, signals, start-up and the poll loop that
// detects WAN address changes and paces the update tries.
#pragma once

#include <netinet/in.h>

#include <array>
#include <csignal>
#include <functional>
#include <string>

// The daemon core's namespace is core, not daemon: a namespace of that name
// would clash with daemon(3), which <unistd.h> declares.
namespace core {

// The login settings, copied once from the store at start.
// Each text is cut to 127 characters (63 for the interface), but the login
// object's fields (store/objects.h) hold less: at most 128, 48, 32 and 63
// characters, so only the host name is ever cut.
struct Login {
  std::string nhost;          // at most 127 characters
  std::string user_name;      // at most 48
  std::string user_password;  // at most 32; never printed
  std::string waninterface;   // at most 63
};
extern Login login;

// Seconds to wait when the interface has no IPv4 address.
extern int resolv_period;

// The last caught signal, 0 when none is pending, is common::pending_signal:
// the provider's socket waits read it too.

// -1 to run on; otherwise the exit status the daemon ends with.
int parse_command_line(int argc, char** argv);

void generic_sig_handler(int signal_number);

// Installs generic_sig_handler for SIGQUIT without restarting system calls,
// so a caught SIGQUIT cuts the current wait short, and keeps SIGQUIT blocked
// outside the waits (common/wait.h).
void install_signal_handler();

// For SIGQUIT: the debug line, then exit with status 0.
void handle_sig(int signal_number);

// Copies the login object into login; leaves it empty when there is none.
void load_login();

// The start-up debug line and bus notification.
void announce_start();

// 0 and the interface's IPv4 address, or -1 and a zeroed address (names
// longer than the kernel's 15 characters cannot be probed).
int get_if_addr(int sock, const char* interface_name, sockaddr_in& address);

// Waits for the kernel's IPv4 address notifications. Owns one rtnetlink
// socket for the process lifetime, so changes made while the daemon is busy
// are still seen at the next wait.
class AddressWatch {
 public:
  AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;
  ~AddressWatch();
  bool is_open() const { return fd_ >= 0; }

  // Returns after at most `seconds`, early once an address notification
  // leaves interface_name with an IPv4 address (after a removal that left
  // none, a new one is awaited for about a second), or on a signal. Without
  // a notification socket it is a plain pause. True when it ended on such a
  // notification, the address it probed for it in `address`.
  bool wait(const std::string& interface_name, int seconds, sockaddr_in& address);

 private:
  bool drain_address_events();
  int fd_ = -1;
};

// What the poll loop waits with and calls; a test replaces them.
struct LoopSeams {
  std::function<void(int seconds)> pause;                    // plain waits
  // Between probes of an unchanged address; true when it probed the
  // address it ended for, which the next cycle then takes as its probe.
  std::function<bool(const std::string&, int seconds, sockaddr_in& address)> idle;
  std::function<int(const std::string&, const std::string&, const std::string&, const std::string&)> update;
};

// Real sleeps, the given watch and the real update cycle.
LoopSeams real_seams(AddressWatch& watch);

struct LoopState {
  std::array<unsigned char, 4> last_accepted{};
  // When the last series spent its tries, 0 after a success: until the
  // address changes, the daemon has given up (its state file says so).
  long long gave_up_at = 0;
  // The address the last idle wait probed, when it ended on one.
  bool have_probe = false;
  sockaddr_in probed{};
};


// One cycle of the poll loop.
void poll_cycle(LoopState& state, const LoopSeams& seams);

}  // namespace core
