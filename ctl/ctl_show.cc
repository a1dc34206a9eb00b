// dorvixctl show, how every command prints text that comes from a file,
// and the usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "ctl/ctl.h"
#include "store/admin.h"
#include "store/administration.h"
#include "store/dorvix.h"
#include "store/objects.h"
#include "store/path.h"
#include "store/registration.h"

namespace ctl {

namespace {

using store::GetFailure;
using store::Object;

const char* presence(const std::string& secret) { return secret.empty() ? "(empty)" : "(set)"; }

void print_value(const char* label, const std::string& value) {
  std::printf("%s = %s\n", label, printable(value).c_str());
}

// A get that failed: "(missing)" when the store holds no such object,
// otherwise a store error naming the file and the reason, or where the
// store does not say why, that its get fails.
bool report_failed_get(const char* label, Object object) {
  const GetFailure failure = store::get_failure(object);
  if (failure.kind == GetFailure::Kind::kMissing) {
    std::printf("%s = (missing)\n", label);
    return true;
  }
  std::printf("%s = (unreadable)\n", label);
  print_error(failure.kind == GetFailure::Kind::kUntold
                  ? "the store's get of the " + std::string(label) + " object fails (its library does not say why)"
                  : "cannot read the " + std::string(label) + " object " + failure.path + ": " + failure.reason);
  return false;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = common::utf8_sequence(text.substr(at), code_point);
    char escaped[16];
    if (length == 0 || (code_point < 0xa0 && common::is_unsafe_code_point(code_point))) {
      // A control character (C0, DEL, C1) or a byte of no well-formed
      // sequence: as the byte it is.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at++]));
      out += escaped;
    } else if (common::is_unsafe_code_point(code_point)) {
      // A separator or a bidirectional control: as its code point.
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code_point));
      out += escaped;
      at += length;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

void print_line(const std::string& line) { std::printf("%s\n", printable(line).c_str()); }

void print_error(const std::string& message) { std::fprintf(stderr, "dorvixctl: %s\n", printable(message).c_str()); }

void print_usage(std::FILE* out) {
  // Each command's line starts "       dorvixctl"; the first says "usage:".
  std::string text = std::string(setting_usage()) +
                     "       dorvixctl show\n"
                     "       dorvixctl check            (would the daemon run and work; what to fix)\n"
                     "       dorvixctl status [--json] [--no-store]\n"
                     "           (the last outcome, what the daemon does now; --no-store: from /tmp alone)\n"
                     "       dorvixctl hand-over USER   (as root: the store, status and settings files to USER)\n"
                     "       dorvixctl --help\n";
  text.replace(0, 6, "usage:");
  std::fputs((text + setting_usage_note()).c_str(), out);
}

int show() {
  // The stand-in's directory holds its objects; a platform library's gets
  // say for themselves.
  if (const int held = store::store_lock_held(); held < 0 && store::objects_are_files()) {
    print_error("cannot read the store " + store::store_path() + ": " + std::strerror(-held));
    return kStoreError;
  }
  bool ok = true;
  if (store::HeldLogin login; DorvixGetObj_DDNSMorvaneLogin(login.out()) == 1) {
    const void* o = login.get();
    print_value("login.host", store::read_text(o, store::kLoginHostOffset, store::kLoginHostSize));
    print_value("login.email", store::read_text(o, store::kLoginUserOffset, store::kLoginUserSize));
    std::printf("login.password = %s\n",
                presence(store::read_text(o, store::kLoginPasswordOffset, store::kLoginPasswordSize)));
    print_value("login.wan", store::read_text(o, store::kLoginWanOffset, store::kLoginWanSize));
  } else {
    ok = report_failed_get("login", Object::kLogin) && ok;
  }
  if (const std::optional<store::ClientRecord> record = store::load_client_record()) {
    print_value("registration.id", record->id);
    std::printf("registration.key = %s\n", presence(record->key));
    std::printf("registration.should_exist = %d\n", record->should_exist);
  } else {
    ok = report_failed_get("registration", Object::kRegistration) && ok;
  }
  if (store::HeldWanStatus wan; DorvixGetObj_Wan_InternetPort_Status(wan.out()) == 1)
    print_value("wan_status.mac", store::read_text(wan.get(), store::kWanStatusMacOffset, store::kWanStatusMacSize));
  else
    ok = report_failed_get("wan_status", Object::kWanStatus) && ok;
  unsigned char scratch[store::kSerialScratchSize];
  if (store::HeldSerial serial; DorvixGetObj_SerialNumber(scratch, serial.out()) == 1)
    print_value("serial.number", store::read_text(serial.get(), 0, store::kSerialSize));
  else
    ok = report_failed_get("serial", Object::kSerial) && ok;
  // The firmware's get has no result: a missing or unreadable object leaves
  // the buffer empty, and the stand-in's file tells which it was. A
  // platform's library tells nothing: empty is what the daemon sends.
  char firmware[store::kFirmwareSize] = {};
  Dorvix_Common_getFwVersion(firmware, sizeof firmware);
  firmware[sizeof firmware - 1] = '\0';
  if (firmware[0] != '\0' || !store::objects_are_files() ||
      store::get_failure(Object::kFirmware).kind == GetFailure::Kind::kNone)
    print_value("firmware.version", firmware);
  else
    ok = report_failed_get("firmware", Object::kFirmware) && ok;
  return ok ? 0 : kStoreError;
}

}  // namespace ctl
