// dorvixctl: manages the configuration store for installers, tests and the
// demo. Secrets (the password, the client key) come from standard input,
// never from the command line, and are never shown.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "store/dorvix.h"

namespace {

constexpr int kStoreError = 1, kUsageError = 2;

void usage() {
  std::fputs(
      "usage: dorvixctl set-login --host NAME --email ADDR --wan IFNAME   (password on standard input)\n"
      "       dorvixctl set-device [--serial S] [--mac MAC] [--firmware F]\n"
      "       dorvixctl set-registration [--id ID] [--should-exist 0|1]   (client key on standard input with --id)\n"
      "       dorvixctl show\n",
      stderr);
}

// --name value pairs; nullopt on a malformed command line.
std::optional<std::map<std::string, std::string>> parse_options(int argc, char** argv, int first,
                                                                std::initializer_list<const char*> known) {
  std::map<std::string, std::string> options;
  for (int i = first; i < argc; i += 2) {
    bool is_known = false;
    for (const char* name : known) is_known = is_known || std::strcmp(argv[i], name) == 0;
    if (!is_known || i + 1 >= argc) {
      std::fprintf(stderr, "dorvixctl: unexpected argument '%s'\n", argv[i]);
      return std::nullopt;
    }
    options[argv[i]] = argv[i + 1];
  }
  return options;
}

// The first line of standard input without its newline; nullopt at end of input.
std::optional<std::string> read_secret_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct Field {
  const char* label;
  std::size_t offset;
  std::size_t size;
  std::size_t limit;  // most characters the daemon can use
};

bool put(void* object, const Field& field, const std::string& value) {
  if (value.size() > field.limit || !dorvix::write_text(object, field.offset, field.size, value)) {
    std::fprintf(stderr, "dorvixctl: %s is too long (at most %zu characters)\n", field.label, field.limit);
    return false;
  }
  return true;
}

constexpr Field kHost{"host", dorvix::kLoginHostOffset, dorvix::kLoginHostSize, 127};
constexpr Field kEmail{"email", dorvix::kLoginUserOffset, dorvix::kLoginUserSize, 48};
constexpr Field kPassword{"password", dorvix::kLoginPasswordOffset, dorvix::kLoginPasswordSize, 32};
constexpr Field kWan{"wan", dorvix::kLoginWanOffset, dorvix::kLoginWanSize, 63};
constexpr Field kId{"id", dorvix::kRegisterIdOffset, dorvix::kRegisterIdSize, 127};
constexpr Field kKey{"key", dorvix::kRegisterKeyOffset, dorvix::kRegisterKeySize, 63};
constexpr Field kMac{"mac", dorvix::kWanStatusMacOffset, dorvix::kWanStatusMacSize, 17};
constexpr Field kSerial{"serial", 0, dorvix::kSerialSize, 63};
constexpr std::size_t kFirmwareLimit = 63;

int set_login(int argc, char** argv) {
  auto options = parse_options(argc, argv, 2, {"--host", "--email", "--wan"});
  if (!options || options->size() != 3) {
    usage();
    return kUsageError;
  }
  auto password = read_secret_line();
  if (!password) {
    std::fputs("dorvixctl: the password is read from standard input (first line)\n", stderr);
    return kUsageError;
  }
  unsigned char object[dorvix::kLoginSize] = {};
  if (!put(object, kHost, (*options)["--host"]) || !put(object, kEmail, (*options)["--email"]) ||
      !put(object, kPassword, *password) || !put(object, kWan, (*options)["--wan"]))
    return kUsageError;
  if (DorvixSetObj_DDNSMorvaneLogin(object) == 0) {
    std::fputs("dorvixctl: cannot write the login object\n", stderr);
    return kStoreError;
  }
  return 0;
}

int set_device(int argc, char** argv) {
  auto options = parse_options(argc, argv, 2, {"--serial", "--mac", "--firmware"});
  if (!options) {
    usage();
    return kUsageError;
  }
  if (options->count("--firmware") && (*options)["--firmware"].size() > kFirmwareLimit) {
    std::fprintf(stderr, "dorvixctl: firmware is too long (at most %zu characters)\n", kFirmwareLimit);
    return kUsageError;
  }
  unsigned char serial[dorvix::kSerialSize] = {};
  // The MAC is one field of the WAN status object: keep the rest as stored.
  unsigned char wan[dorvix::kWanStatusSize] = {};
  if (dorvix::HeldWanStatus stored; DorvixGetObj_Wan_InternetPort_Status(stored.out()) == 1)
    std::memcpy(wan, stored.get(), sizeof wan);
  if ((options->count("--serial") && !put(serial, kSerial, (*options)["--serial"])) ||
      (options->count("--mac") && !put(wan, kMac, (*options)["--mac"])))
    return kUsageError;
  bool ok = true;
  if (options->count("--serial")) ok = DorvixSetObj_SerialNumber(serial) != 0 && ok;
  if (options->count("--mac")) ok = DorvixSetObj_Wan_InternetPort_Status(wan) != 0 && ok;
  if (options->count("--firmware")) ok = Dorvix_Common_setFwVersion((*options)["--firmware"].c_str()) != 0 && ok;
  if (!ok) {
    std::fputs("dorvixctl: cannot write the device objects\n", stderr);
    return kStoreError;
  }
  return 0;
}

int set_registration(int argc, char** argv) {
  auto options = parse_options(argc, argv, 2, {"--id", "--should-exist"});
  if (!options || options->empty()) {
    usage();
    return kUsageError;
  }
  std::string flag = options->count("--should-exist") ? (*options)["--should-exist"] : "0";
  if (flag != "0" && flag != "1") {
    std::fputs("dorvixctl: --should-exist takes 0 or 1\n", stderr);
    return kUsageError;
  }
  std::string key;
  if (options->count("--id")) {
    auto line = read_secret_line();
    if (!line) {
      std::fputs("dorvixctl: the client key is read from standard input (first line)\n", stderr);
      return kUsageError;
    }
    key = *line;
  }
  unsigned char object[dorvix::kRegisterSize] = {};
  if (!put(object, kId, options->count("--id") ? (*options)["--id"] : "") || !put(object, kKey, key))
    return kUsageError;
  const std::int32_t should_exist = flag == "1" ? 1 : 0;
  std::memcpy(object + dorvix::kRegisterShouldExistOffset, &should_exist, sizeof should_exist);
  if (DorvixSetObj_DDNSMorvaneRegisterD(object) == 0) {
    std::fputs("dorvixctl: cannot write the registration object\n", stderr);
    return kStoreError;
  }
  return 0;
}

const char* presence(const std::string& secret) { return secret.empty() ? "(empty)" : "(set)"; }

int show() {
  if (dorvix::HeldLogin login; DorvixGetObj_DDNSMorvaneLogin(login.out()) == 1) {
    const void* o = login.get();
    std::printf("login.host = %s\n", dorvix::read_text(o, kHost.offset, kHost.size).c_str());
    std::printf("login.email = %s\n", dorvix::read_text(o, kEmail.offset, kEmail.size).c_str());
    std::printf("login.password = %s\n", presence(dorvix::read_text(o, kPassword.offset, kPassword.size)));
    std::printf("login.wan = %s\n", dorvix::read_text(o, kWan.offset, kWan.size).c_str());
  } else {
    std::puts("login = (missing)");
  }
  if (dorvix::HeldRegistration reg; DorvixGetObj_DDNSMorvaneRegisterD(reg.out()) == 1) {
    const auto* o = static_cast<const unsigned char*>(reg.get());
    std::printf("registration.id = %s\n", dorvix::read_text(o, kId.offset, kId.size).c_str());
    std::printf("registration.key = %s\n", presence(dorvix::read_text(o, kKey.offset, kKey.size)));
    std::printf("registration.should_exist = %d\n", o[dorvix::kRegisterShouldExistOffset]);
  } else {
    std::puts("registration = (missing)");
  }
  if (dorvix::HeldWanStatus wan; DorvixGetObj_Wan_InternetPort_Status(wan.out()) == 1)
    std::printf("wan_status.mac = %s\n", dorvix::read_text(wan.get(), kMac.offset, kMac.size).c_str());
  else
    std::puts("wan_status = (missing)");
  unsigned char scratch[dorvix::kSerialScratchSize];
  if (dorvix::HeldSerial serial; DorvixGetObj_SerialNumber(scratch, serial.out()) == 1)
    std::printf("serial.number = %s\n", dorvix::read_text(serial.get(), 0, kSerial.size).c_str());
  else
    std::puts("serial = (missing)");
  char firmware[dorvix::kFirmwareSize] = {};
  Dorvix_Common_getFwVersion(firmware, sizeof firmware);
  std::printf("firmware.version = %s\n", firmware);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return kUsageError;
  }
  const std::string command = argv[1];
  if (command == "set-login") return set_login(argc, argv);
  if (command == "set-device") return set_device(argc, argv);
  if (command == "set-registration") return set_registration(argc, argv);
  if (command == "show" && argc == 2) return show();
  usage();
  return kUsageError;
}
