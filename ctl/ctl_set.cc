// dorvixctl set-login, set-device and set-registration, which write the
// objects a router's firmware fills into the stand-in's files
// (store/administration.h). Built only where the stand-in is the store;
// with a platform's library, ctl_set_platform.cc says that the router's own
// interface sets them. Secrets (the password, the client key) come from
// standard input, never from the command line, and are never shown.
#include <net/if.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "ctl/ctl.h"
#include "store/admin.h"
#include "store/administration.h"
#include "store/dorvix.h"
#include "store/objects.h"
#include "store/path.h"
#include "store/registration.h"

namespace ctl {

namespace {

using store::Object;

// --name value pairs, and the flags that take no value (as ""); nullopt on
// a malformed command line.
std::optional<std::map<std::string, std::string>> parse_options(int argc, char** argv, int first,
                                                                std::initializer_list<const char*> known,
                                                                std::initializer_list<const char*> flags = {}) {
  std::map<std::string, std::string> options;
  for (int i = first; i < argc; i += 2) {
    bool is_known = false, is_flag = false;
    for (const char* name : known) is_known = is_known || std::strcmp(argv[i], name) == 0;
    for (const char* name : flags) is_flag = is_flag || std::strcmp(argv[i], name) == 0;
    if (is_flag) {
      options[argv[i]] = "";
      --i;
      continue;
    }
    if (!is_known || i + 1 >= argc) {
      std::fprintf(stderr, "dorvixctl: unexpected argument '%s'\n", argv[i]);
      return std::nullopt;
    }
    options[argv[i]] = argv[i + 1];
  }
  return options;
}

// Where this caller may not write the store: said with the fix.
bool store_refused() {
  const std::string problem = store_access_problem(true);
  if (problem.empty()) return false;
  print_error(problem);
  return true;
}

// The daemon reads the store once, at its start: a change made while one
// runs waits for the next.
void say_restart_if_running(const char* what) {
  if (store::store_lock_held() > 0)
    std::printf("the daemon running on %s reads the %s only at its start: %s\n", store::store_path().c_str(), what,
                restart_command().c_str());
}

// The terminal's settings before the prompt and during it, for the signal
// handlers: a signal that ends the program gives the terminal its echo back;
// a stop (Ctrl-Z) gives it back for the shell and takes it away again on
// continuing, showing the prompt again.
termios saved_terminal, quiet_terminal;
char prompt_text[64];
std::size_t prompt_length = 0;
volatile sig_atomic_t echo_is_off = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_echo_and_die(int signal_number) {
  if (echo_is_off != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;  // the prompt's read goes on after a stop
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void restore_echo_and_stop(int) {
  const int saved_errno = errno;
  if (echo_is_off != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  // Stopped here, with the stop's own action, until continued.
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  handle(SIGTSTP, restore_echo_and_stop);
  errno = saved_errno;
}

// Also after a stop that could not be caught (SIGSTOP).
void echo_off_again(int) {
  const int saved_errno = errno;
  if (echo_is_off != 0 && ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet_terminal) == 0)
    while (::write(STDERR_FILENO, prompt_text, prompt_length) < 0 && errno == EINTR) {
    }
  errno = saved_errno;
}

// The first line of standard input without its newline; nullopt at end of
// input. On a terminal it prompts on standard error with echo off.
std::optional<std::string> read_secret_line(const char* prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  if (terminal) {
    prompt_length = static_cast<std::size_t>(std::snprintf(prompt_text, sizeof prompt_text, "%s: ", prompt));
    quiet_terminal = saved_terminal;
    quiet_terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet_terminal.c_lflag |= ECHONL;
    for (int number : kEndingSignals) handle(number, restore_echo_and_die);
    handle(SIGTSTP, restore_echo_and_stop);
    handle(SIGCONT, echo_off_again);
    // Echo goes off before the prompt shows: what is typed after the
    // prompt is neither echoed nor flushed with the input typed before it.
    echo_is_off = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet_terminal) == 0 ? 1 : 0;
    std::fputs(prompt_text, stderr);
    std::fflush(stderr);
  }
  // Bounded: longer than any field, so that a line that long is refused
  // as too long, never kept in part.
  constexpr std::size_t kLineLimit = 1024;
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n')
    if (line.size() < kLineLimit) line += static_cast<char>(c);
  const bool read = c != EOF || !line.empty();
  if (terminal) {
    if (echo_is_off != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_is_off = 0;
    for (int number : kEndingSignals) ::signal(number, SIG_DFL);
    ::signal(SIGTSTP, SIG_DFL);
    ::signal(SIGCONT, SIG_DFL);
  }
  if (!read) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Stores the object; where that fails, says "cannot write the login object
// PATH: REASON" and is false.
bool write_object(Object object, const char* what, const void* bytes) {
  const std::string failure = store::set_object(object, bytes);
  if (failure.empty()) return true;
  print_error("cannot write the " + std::string(what) + " object " + failure);
  return false;
}

// The registration record of a first use: no identity, a new account.
bool write_empty_registration(int should_exist) {
  unsigned char object[store::kRegisterSize];
  store::encode_client_record({should_exist, "", ""}, object);
  return write_object(Object::kRegistration, "registration", object);
}

struct Field {
  const char* label;
  std::size_t offset;
  std::size_t size;
  std::size_t limit;  // most characters the daemon can use
};

bool fits(const Field& field, const std::string& value) {
  if (value.size() > field.limit || value.size() >= field.size) {
    std::fprintf(stderr, "dorvixctl: %s is too long (at most %zu characters)\n", field.label, field.limit);
    return false;
  }
  return true;
}

bool put(void* object, const Field& field, const std::string& value) {
  return fits(field, value) && store::write_text(object, field.offset, field.size, value);
}

constexpr Field kHost{"host", store::kLoginHostOffset, store::kLoginHostSize, 127};
constexpr Field kEmail{"email", store::kLoginUserOffset, store::kLoginUserSize, 48};
constexpr Field kPassword{"password", store::kLoginPasswordOffset, store::kLoginPasswordSize, 32};
// The kernel's interface names are at most 15 characters.
constexpr Field kWan{"wan", store::kLoginWanOffset, store::kLoginWanSize, IFNAMSIZ - 1};
constexpr Field kId{"id", store::kRegisterIdOffset, store::kRegisterIdSize, 127};
constexpr Field kKey{"key", store::kRegisterKeyOffset, store::kRegisterKeySize, 63};
constexpr Field kMac{"mac", store::kWanStatusMacOffset, store::kWanStatusMacSize, 17};
constexpr Field kSerial{"serial", 0, store::kSerialSize, 63};
constexpr std::size_t kFirmwareLimit = 63;

// A new password: the first line of standard input, or at a terminal
// asked twice, where an empty answer keeps a stored one (keep is then set).
std::optional<std::string> read_new_password(bool stored, bool& keep) {
  keep = false;
  if (::isatty(STDIN_FILENO) != 1) {
    auto password = read_secret_line("Password");
    if (!password) std::fputs("dorvixctl: the password is read from standard input (first line)\n", stderr);
    return password;
  }
  auto first = read_secret_line(stored ? "Password (empty keeps it)" : "Password");
  if (!first) return std::nullopt;
  if (first->empty() && stored) {
    keep = true;
    return first;
  }
  auto again = read_secret_line("Password again");
  if (!again || *again != *first) {
    std::fputs("dorvixctl: the two passwords differ; nothing was changed\n", stderr);
    return std::nullopt;
  }
  return first;
}

}  // namespace

std::string set_with(Object, const std::string& command) { return command; }

const char* setting_usage() {
  return "       dorvixctl set-login [--host NAME] [--email ADDR] [--wan IFNAME] [--password]\n"
         "           (the password on standard input, asked twice at a terminal; what is left out is kept)\n"
         "       dorvixctl set-device [--serial S] [--mac MAC] [--firmware F]\n"
         "       dorvixctl set-registration [--id ID] [--should-exist 0|1] [--force]\n"
         "           (the client key on standard input with --id)\n";
}

const char* setting_usage_note() { return ""; }

int set_login(int argc, char** argv) {
  auto options = parse_options(argc, argv, 2, {"--host", "--email", "--wan"}, {"--password"});
  if (!options || options->empty()) {
    print_usage(stderr);
    return kUsageError;
  }
  if (store_refused()) return kStoreError;
  // What is left out keeps its stored value.
  unsigned char object[store::kLoginSize] = {};
  std::string host, email, password, wan;
  const bool stored = [&] {
    store::HeldLogin login;
    if (DorvixGetObj_DDNSMorvaneLogin(login.out()) != 1) return false;
    const void* o = login.get();
    host = store::read_text(o, store::kLoginHostOffset, store::kLoginHostSize);
    email = store::read_text(o, store::kLoginUserOffset, store::kLoginUserSize);
    password = store::read_text(o, store::kLoginPasswordOffset, store::kLoginPasswordSize);
    wan = store::read_text(o, store::kLoginWanOffset, store::kLoginWanSize);
    return true;
  }();
  const bool whole = options->count("--host") && options->count("--email") && options->count("--wan");
  if (!stored && !whole) {
    std::fputs("dorvixctl: no login is stored yet: give --host, --email and --wan\n", stderr);
    return kUsageError;
  }
  if (options->count("--host")) host = (*options)["--host"];
  if (options->count("--email")) email = (*options)["--email"];
  if (options->count("--wan")) wan = (*options)["--wan"];
  // The whole login (the form of a first set-up), --password, or none
  // stored yet: a new password. Otherwise the stored one stays.
  if (whole || options->count("--password") || password.empty()) {
    bool keep = false;
    auto typed = read_new_password(!password.empty(), keep);
    if (!typed) return kUsageError;
    if (!keep) password = *typed;
  }
  if (!put(object, kHost, host) || !put(object, kEmail, email) || !put(object, kPassword, password) ||
      !put(object, kWan, wan))
    return kUsageError;
  if (!write_object(Object::kLogin, "login", object)) return kStoreError;
  if (::if_nametoindex(wan.c_str()) == 0)
    std::fprintf(stderr, "dorvixctl: warning: no interface %s on this host (yet); the daemon waits for it\n",
                 printable(wan).c_str());
  // A router's firmware provides the registration object; elsewhere the
  // daemon would find none and never register. One that exists, with an
  // identity or not, is left as it is.
  if (store::get_failure(Object::kRegistration).kind == store::GetFailure::Kind::kMissing) {
    if (!write_empty_registration(0)) return kStoreError;
    std::puts("registration: none was stored; first use creates the account "
              "(dorvixctl set-registration --should-exist 1 binds an existing one instead)");
  }
  say_restart_if_running("login");
  return 0;
}

int set_device(int argc, char** argv) {
  auto options = parse_options(argc, argv, 2, {"--serial", "--mac", "--firmware"});
  if (!options) {
    print_usage(stderr);
    return kUsageError;
  }
  if (store_refused()) return kStoreError;
  if (options->count("--firmware") && (*options)["--firmware"].size() > kFirmwareLimit) {
    std::fprintf(stderr, "dorvixctl: firmware is too long (at most %zu characters)\n", kFirmwareLimit);
    return kUsageError;
  }
  unsigned char serial[store::kSerialSize] = {};
  // The MAC is one field of the WAN status object: keep the rest as stored.
  unsigned char wan[store::kWanStatusSize] = {};
  if (store::HeldWanStatus stored; DorvixGetObj_Wan_InternetPort_Status(stored.out()) == 1)
    std::memcpy(wan, stored.get(), sizeof wan);
  if ((options->count("--serial") && !put(serial, kSerial, (*options)["--serial"])) ||
      (options->count("--mac") && !put(wan, kMac, (*options)["--mac"])))
    return kUsageError;
  if ((options->count("--serial") && !write_object(Object::kSerial, "serial-number", serial)) ||
      (options->count("--mac") && !write_object(Object::kWanStatus, "WAN status", wan)) ||
      (options->count("--firmware") &&
       !write_object(Object::kFirmware, "firmware version", (*options)["--firmware"].c_str())))
    return kStoreError;
  return 0;
}

int set_registration(int argc, char** argv) {
  auto options = parse_options(argc, argv, 2, {"--id", "--should-exist"}, {"--force"});
  if (!options || options->empty() || (options->size() == 1 && options->count("--force"))) {
    print_usage(stderr);
    return kUsageError;
  }
  std::string flag = options->count("--should-exist") ? (*options)["--should-exist"] : "0";
  if (flag != "0" && flag != "1") {
    std::fputs("dorvixctl: --should-exist takes 0 or 1\n", stderr);
    return kUsageError;
  }
  if (store_refused()) return kStoreError;
  // Without --id the identity is cleared, and the next update creates or
  // binds an account again: not by accident.
  if (const auto stored = store::load_client_record();
      stored && !stored->id.empty() && !stored->key.empty() && !options->count("--id") && !options->count("--force")) {
    print_error("the store holds a client identity (id " + stored->id +
                     "); without --id this clears it, and the next update then " +
                     (flag == "1" ? "binds the account anew" : "creates an account anew") + ": add --force to clear it");
    return kUsageError;
  }
  std::string key;
  if (options->count("--id")) {
    auto line = read_secret_line("Client key");
    if (!line) {
      std::fputs("dorvixctl: the client key is read from standard input (first line)\n", stderr);
      return kUsageError;
    }
    key = *line;
  }
  const store::ClientRecord record{flag == "1" ? 1 : 0, options->count("--id") ? (*options)["--id"] : "", key};
  unsigned char object[store::kRegisterSize];
  if (!fits(kId, record.id) || !fits(kKey, record.key) || !store::encode_client_record(record, object))
    return kUsageError;
  if (!write_object(Object::kRegistration, "registration", object)) return kStoreError;
  say_restart_if_running("registration");
  return 0;
}

}  // namespace ctl
