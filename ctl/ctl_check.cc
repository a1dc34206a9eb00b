// dorvixctl check: reads the settings and the store as the daemon would and
// says, one line each, what is wrong and how to fix it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl/ctl.h"
#include "settings/settings.h"
#include "store/admin.h"
#include "store/administration.h"
#include "store/dorvix.h"
#include "store/objects.h"
#include "store/path.h"
#include "store/registration.h"

#ifndef MRVN_BUS_STAND_IN
// Defined only when the build has not already given a path, so another install location can be set
// at compile time. check_bus both tests this path and prints it.
#define MRVN_BUS_STAND_IN "/usr/libexec/mrvnddns/bus/ubus"
#endif

namespace ctl {

namespace {

using store::GetFailure;
using store::Object;

// IFNAMSIZ counts the terminating NUL, so with its Linux value of 16 a name may have 15
// characters.
constexpr std::size_t kInterfaceNameLimit = IFNAMSIZ - 1;

void add(std::vector<Finding>& findings, Level level, const std::string& subject, const std::string& text) {
  findings.push_back({level, subject, text});
}

// The interface's IPv4 address as the daemon probes it, or "".
std::string ipv4_address(const std::string& name) {
  // The datagram socket is only a handle for the ioctl; nothing is sent on it. No socket, a failed
  // ioctl and an address that is not IPv4 all come back as the empty string.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "";
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated. A longer name would be cut and could match another interface, which is why
  // check_interface refuses it before calling here.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  std::string address;
  if (::ioctl(sock, SIOCGIFADDR, &request) == 0 && request.ifr_addr.sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr, text, sizeof text);
    address = text;
  }
  ::close(sock);
  return address;
}

// A failed get in the store's words; where the store does not say why,
// that it fails, what the daemon then does and the fix. Empty when the
// object is missing, which each caller says in its own words.
std::string failed_get(Object object, const char* consequence, const char* fix) {
  // Called once a get has already failed, to learn the reason. The empty return for a missing
  // object is a signal to the caller, so a caller must test for it before using the text as a
  // finding.
  const GetFailure failure = store::get_failure(object);
  if (failure.kind == GetFailure::Kind::kMissing) return "";
  if (failure.kind == GetFailure::Kind::kUntold)
    return std::string("the store's get fails (its library does not say why, so this cannot check further), so ") +
           consequence + ": " + set_with(object, fix);
  return "cannot read " + failure.path + ": " + failure.reason;
}

// What this caller's rights keep it from seeing, said as such rather than
// as the daemon's problem.
std::string unchecked(const std::string& what, int error) {
  return "cannot read " + what + " as this user (" + std::strerror(error) +
         "): run dorvixctl check as root, which reads it as the daemon's user";
}

// Leaves loaded true only when settings_errors returned nothing. check_findings relies on that
// before it uses settings.api_host, so every early return must leave it false.
void check_settings(std::vector<Finding>& findings, const std::string& path, settings::Settings& settings,
                    bool& loaded, bool as_daemon) {
  loaded = false;
  // Only a refusal of rights counts as unchecked. A missing file gives ENOENT and goes on to
  // settings_errors, to be reported like any other settings problem. With as_daemon set the test
  // is skipped, because a refusal then is the daemon's refusal too.
  if (!as_daemon && ::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    add(findings, Level::Unchecked, "settings", unchecked(path, errno));
    return;
  }
  // The effective group is that of the user the checks run as; in the child that check() forks, it
  // is the one set by setgid. A group id without an entry in the group database gives an empty
  // name.
  const group* own = ::getgrgid(::getegid());
  const std::vector<std::string> errors = settings::settings_errors(path, settings, own != nullptr ? own->gr_name : "");
  loaded = errors.empty();
  for (const std::string& error : errors) add(findings, Level::Error, "settings", error + " (see mrvnddns.conf(5))");
  if (loaded) {
    add(findings, Level::Ok, "settings",
        path + " (api_host " + settings.api_host + ", api_service " + settings.api_service + ")");
  }
  // Asked whether or not the settings loaded, so one run can show both the errors and the
  // permission warning. A warning alone does not change the exit status.
  if (const std::string warning = settings::settings_permission_warning(path); !warning.empty())
    add(findings, Level::Warning, "settings", warning);
}

// The login's interface name, or "" when there is no usable login.
std::string check_login(std::vector<Finding>& findings) {
  store::HeldLogin login;
  if (DorvixGetObj_DDNSMorvaneLogin(login.out()) != 1) {
    constexpr const char* kFix = "dorvixctl set-login --host HOST --email ADDR --wan IFNAME";
    const std::string failed = failed_get(Object::kLogin, "the daemon would only wait", kFix);
    add(findings, Level::Broken, "login",
        !failed.empty() ? failed
                        : "none in the store, so the daemon would only wait: " + set_with(Object::kLogin, kFix));
    // With no login there is no interface name; check_interface takes the empty string as nothing
    // to check, so the one cause is not reported twice.
    return "";
  }
  const void* o = login.get();
  const std::string host = store::read_text(o, store::kLoginHostOffset, store::kLoginHostSize);
  const std::string email = store::read_text(o, store::kLoginUserOffset, store::kLoginUserSize);
  // Only whether a password exists is kept, so no finding can print it.
  const bool password = !store::read_text(o, store::kLoginPasswordOffset, store::kLoginPasswordSize).empty();
  const std::string wan = store::read_text(o, store::kLoginWanOffset, store::kLoginWanSize);
  std::string empty;
  // Collects the names of the empty fields into one finding: a login lacking its e-mail address
  // and password gives "no e-mail address, password: " and the fix.
  for (const auto& [value, what] : {std::pair{!host.empty(), "host name"}, {!email.empty(), "e-mail address"},
                                    {password, "password"}, {!wan.empty(), "WAN interface name"}})
    if (!value) empty += std::string(empty.empty() ? "" : ", ") + what;
  if (!empty.empty()) {
    add(findings, Level::Broken, "login",
        "no " + empty + ": " + set_with(Object::kLogin, "dorvixctl set-login --host HOST --email ADDR --wan IFNAME"));
    // An incomplete login may still name its interface, so the name goes back for check_interface
    // to test; it is empty when that is the missing field.
    return wan;
  }
  add(findings, Level::Ok, "login", "host " + host + ", e-mail " + email + ", password set, WAN interface " + wan);
  return wan;
}

// True when a client identity is stored.
bool check_registration(std::vector<Finding>& findings) {
  const std::optional<store::ClientRecord> record = store::load_client_record();
  if (!record) {
    constexpr const char* kFix =
        "dorvixctl set-login creates it, or dorvixctl set-registration --should-exist 0 (new account) or 1 "
        "(existing account)";
    const std::string failed = failed_get(Object::kRegistration, "every update would fail", kFix);
    add(findings, Level::Broken, "registration",
        !failed.empty() ? failed
                        : "none in the store, so the daemon would never register: " +
                              set_with(Object::kRegistration, kFix));
    return false;
  }
  // An identity takes both halves. An id without a key, or a key without an id, is treated as
  // none, and check_device then warns about missing device fields as well. The key is reported
  // only as set.
  if (!record->id.empty() && !record->key.empty()) {
    add(findings, Level::Ok, "registration", "client identity stored (id " + record->id + ", key set)");
    return true;
  }
  add(findings, Level::Ok, "registration",
      record->should_exist != 0 ? "no client identity yet; first use binds the existing account (should_exist 1)"
                                : "no client identity yet; first use creates the account (should_exist 0)");
  return false;
}

// The device identity goes out with account creation only.
void check_device(std::vector<Finding>& findings, bool identity_stored) {
  unsigned char scratch[store::kSerialScratchSize];
  bool serial = false, mac = false;
  // Declaring the holder inside the if ends its life with that statement. A get that succeeds but
  // yields empty text counts as no serial number, and the MAC address below is judged the same
  // way.
  if (store::HeldSerial held; DorvixGetObj_SerialNumber(scratch, held.out()) == 1)
    serial = !store::read_text(held.get(), 0, store::kSerialSize).empty();
  if (store::HeldWanStatus held; DorvixGetObj_Wan_InternetPort_Status(held.out()) == 1)
    mac = !store::read_text(held.get(), store::kWanStatusMacOffset, store::kWanStatusMacSize).empty();
  const std::string firmware = store::read_firmware_version();
  if (serial && mac && !firmware.empty()) {
    add(findings, Level::Ok, "device",
        "serial " + store::read_serial_number() + ", MAC " + store::MorvaneDdns_GetWanMac() + ", firmware " + firmware);
    return;
  }
  // Must come before the warnings: with an identity stored no account is created, so missing
  // fields have no effect and the result is ok.
  if (identity_stored) {
    add(findings, Level::Ok, "device", "identity incomplete, but only account creation sends it");
    return;
  }
  // Each missing field gets its own warning, so up to three can appear. The placeholders are
  // fetched with the same calls that supply the real values in the ok line above, so the text
  // shows what those calls return now.
  if (!serial)
    add(findings, Level::Warning, "device",
        "no serial number: account creation sends the placeholder " + store::read_serial_number() + " (" +
            set_with(Object::kSerial, "dorvixctl set-device --serial SERIAL") + ")");
  if (!mac)
    add(findings, Level::Warning, "device",
        "no WAN MAC address: account creation sends the placeholder " + store::MorvaneDdns_GetWanMac() + " (" +
            set_with(Object::kWanStatus, "dorvixctl set-device --mac MAC") + ")");
  if (firmware.empty())
    add(findings, Level::Warning, "device",
        "no firmware version: account creation sends an empty one (" +
            set_with(Object::kFirmware, "dorvixctl set-device --firmware VERSION") + ")");
}

void check_interface(std::vector<Finding>& findings, const std::string& wan) {
  if (wan.empty()) return;
  // Tested before any system call takes the name. The message shows only the first 20 characters,
  // since the stored text may be much longer.
  if (wan.size() > kInterfaceNameLimit) {
    add(findings, Level::Broken, "WAN interface",
        wan.substr(0, 20) + "...: longer than an interface name can be (15 characters): " +
            set_with(Object::kLogin, "dorvixctl set-login --wan IFNAME"));
    return;
  }
  // An absent interface is broken, as only a changed login or a new interface ends the wait. One
  // that exists without an address is just a warning below, because an address may still arrive.
  if (::if_nametoindex(wan.c_str()) == 0) {
    add(findings, Level::Broken, "WAN interface",
        "no interface " + wan + " on this host, so the daemon would wait for ever ('ip link' lists them): " +
            set_with(Object::kLogin, "dorvixctl set-login --wan IFNAME"));
    return;
  }
  const std::string address = ipv4_address(wan);
  if (address.empty())
    add(findings, Level::Warning, "WAN interface", wan + " has no IPv4 address yet; the daemon waits until it has one");
  else
    add(findings, Level::Ok, "WAN interface", wan + ", address " + address);
}

void check_api_host(std::vector<Finding>& findings, const settings::Settings& settings) {
  // This looks the name up but does not connect, so an ok says nothing about whether the provider
  // answers. The result lies in storage that the next lookup overwrites, so it is used at once.
  // Failures are described from h_errno, not errno.
  const hostent* host = ::gethostbyname(settings.api_host.c_str());
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
    add(findings, Level::Broken, "api_host",
        settings.api_host + " does not resolve (" + ::hstrerror(h_errno) +
            "): check the name in the settings and the host's resolver");
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, host->h_addr_list[0], text, sizeof text);
  add(findings, Level::Ok, "api_host", settings.api_host + " resolves to " + text);
}

void check_bus(std::vector<Finding>& findings) {
  if (const std::string client = bus_client_on_path(); !client.empty()) {
    add(findings, Level::Ok, "bus", "client " + client);
  } else if (::access(MRVN_BUS_STAND_IN, X_OK) == 0) {
    add(findings, Level::Ok, "bus",
        std::string("no ubus on PATH; the service's stand-in ") + MRVN_BUS_STAND_IN + " takes the notifications quietly");
  } else {
    add(findings, Level::Warning, "bus",
        "no ubus on PATH: every notification would write \"ubus: not found\" to standard error; on a host "
        "without a bus, put a stand-in first on the daemon's PATH (see mrvnddns(8))");
  }
}

// The status files are for the web interface in the system's /tmp; a unit
// that gives the daemon a /tmp of its own hides them.
void check_unit(std::vector<Finding>& findings) {
  // A property that systemd did not report reads as an empty string from the map, so a host
  // without systemd passes silently, just like a unit with PrivateTmp=no.
  const std::string private_tmp = unit_properties({"PrivateTmp"})["PrivateTmp"];
  if (private_tmp.empty() || private_tmp == "no") return;
  add(findings, Level::Warning, "systemd unit",
      "mrvnddns runs with PrivateTmp=" + private_tmp +
          ", so its status files go to a /tmp of its own that the web interface and dorvixctl status do not see: "
          "remove PrivateTmp= from the unit and its drop-ins (systemctl cat mrvnddns shows them)");
}

// Prints the findings in order, then one verdict, and turns them into the exit status. Warnings
// are printed but not counted, so a run with warnings alone still ends with 0.
int report(const std::vector<Finding>& findings) {
  int errors = 0, stopping = 0, unseen = 0;
  for (const Finding& finding : findings) {
    print_line(format_finding(finding));
    // errors counts Error and Broken together, while stopping counts Error alone and picks the
    // wording. One Error and two Broken give "the daemon would not run: 3 errors"; the two Broken
    // alone give "would run, but not work: 2 errors".
    errors += finding.level == Level::Error || finding.level == Level::Broken ? 1 : 0;
    stopping += finding.level == Level::Error ? 1 : 0;
    unseen += finding.level == Level::Unchecked ? 1 : 0;
  }
  const char* plural = errors == 1 ? "" : "s";
  if (stopping != 0)
    std::printf("the daemon would not run: %d error%s\n", errors, plural);
  else if (errors != 0)
    std::printf("the daemon would run, but not work: %d error%s\n", errors, plural);
  else if (unseen != 0)
    std::printf("cannot tell whether the daemon would run: run dorvixctl check as root\n");
  else
    std::printf("the daemon would run\n");
  // Findings that could not be checked also fail the command, so a script does not take an unseen
  // store for a good one.
  return errors == 0 && unseen == 0 ? 0 : kStoreError;
}

}  // namespace

std::string format_finding(const Finding& finding) {
  // Broken shares the word "error" with Error; the two differ only in the verdict that report
  // prints. A level added to the enum would also print as "error" until it gets a branch here.
  const char* level = finding.level == Level::Ok          ? "ok"
                      : finding.level == Level::Warning   ? "warning"
                      : finding.level == Level::Unchecked ? "unchecked"
                                                          : "error";
  return std::string(level) + ": " + finding.subject + ": " + finding.text;
}

// The order of the calls is the order of the printed lines. Most checks go on after an earlier
// failure, so one run shows as many problems as possible; only the object checks and the API host
// lookup depend on earlier results.
std::vector<Finding> check_findings(const std::string& settings_path, bool as_daemon) {
  std::vector<Finding> findings;
  settings::Settings settings;
  bool loaded = false;
  check_settings(findings, settings_path, settings, loaded, as_daemon);

  const std::string store = store::store_path();
  std::string wan;
  // Negative is an errno with its sign turned, 0 means the store was read and no daemon holds the
  // lock, and a positive value means one does.
  const int held = store::store_lock_held();
  // The objects are looked at where their store can be read: the
  // platform library's always, the stand-in's where its directory reads.
  bool objects = !store::objects_are_files();
  if (held < 0 && !as_daemon && (-held == EACCES || -held == EPERM)) {
    add(findings, Level::Unchecked, "store", unchecked(store, -held));
  } else if (!store::objects_are_files()) {
    // The store directory holds only the daemon's lock; the objects are the
    // platform library's, wherever it keeps them.
    const std::string lock = "the daemon's lock in " + store;
    if (held == -ENOENT)
      add(findings, Level::Ok, "store", "the platform's store library (" + lock + ", made at its first start)");
    else if (held < 0)
      add(findings, Level::Error, "store", "cannot use " + store + " for the daemon's lock: " + std::strerror(-held));
    else
      add(findings, Level::Ok, "store",
          "the platform's store library (" + lock + (held > 0 ? ", a daemon is running on it)" : ")"));
  } else if (held < 0) {
    add(findings, Level::Error, "store",
        "cannot read " + store + ": " + std::strerror(-held) +
            (-held == ENOENT ? " (dorvixctl set-login creates it)" : ""));
  } else {
    add(findings, Level::Ok, "store", store + (held > 0 ? ", a daemon is running on it" : ""));
    objects = true;
  }
  if (objects) {
    wan = check_login(findings);
    // The inner call runs first, so the registration line comes before the device lines and its
    // answer decides whether missing device fields matter.
    check_device(findings, check_registration(findings));
  }
  check_interface(findings, wan);
  if (loaded) check_api_host(findings, settings);
  check_bus(findings);
  check_unit(findings);
  for (const std::string& line : unreplaceable_status_files("/tmp")) add(findings, Level::Warning, "status files", line);
  return findings;
}

// Chooses whose rights the checks run with. A caller who is not root checks as itself; root checks
// directly when there is no store or root owns it, and otherwise in a child process that becomes
// the store's owner, so that root's wider rights do not hide a file the daemon cannot read.
int check(const std::string& settings_path) {
  struct stat store {};
  const bool have_store = ::stat(store::store_path().c_str(), &store) == 0;
  // Another user's eyes are not the daemon's: what they cannot read is not
  // the daemon's problem.
  if (::geteuid() != 0) return report(check_findings(settings_path, have_store && store.st_uid == ::geteuid()));
  if (!have_store || store.st_uid == 0) return report(check_findings(settings_path));
  // The store belongs to the daemon's user: look with its eyes.
  const passwd* user = ::getpwuid(store.st_uid);
  // The owner may have no entry in the user database. The checks then go on with the bare user id
  // and the store's own group.
  const std::string name = user != nullptr ? user->pw_name : "user id " + std::to_string(store.st_uid);
  const gid_t group = user != nullptr ? user->pw_gid : store.st_gid;
  print_line("checking as " + name + ", the owner of " + store::store_path());
  // Output still buffered at the fork would be copied into the child and printed twice when
  // standard output is a pipe or a file.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "dorvixctl: fork: %s\n", std::strerror(errno));
    return kStoreError;
  }
  if (child == 0) {
    // Root's supplementary groups must go, or they could open files the daemon cannot read.
    // initgroups needs a user name, so an owner without an entry gets an empty group list instead.
    const bool groups_set = user != nullptr ? ::initgroups(name.c_str(), group) == 0 : ::setgroups(0, nullptr) == 0;
    // The user id changes last, because after setuid the process no longer has the right to change
    // its groups. Any failure ends the child, so the checks never run with half-changed rights.
    if (!groups_set || ::setgid(group) != 0 || ::setuid(store.st_uid) != 0) {
      print_error("cannot become " + name + ": " + std::strerror(errno));
      ::_exit(kStoreError);
    }
    const int result = report(check_findings(settings_path));
    // _exit does not flush stdio buffers, so without this the verdict could be lost.
    std::fflush(stdout);
    ::_exit(result);
  }
  int status = 0;
  // A signal that interrupts the wait is no failure of the child, so the wait is repeated.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return kStoreError;
  // The child's exit status becomes the command's own; a child ended by a signal has none and
  // counts as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : kStoreError;
}

}  // namespace ctl
