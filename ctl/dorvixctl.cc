// dorvixctl: manages the configuration store for installers, tests and the
// demo, and tells whether the daemon would run and how it fared. The
// reading commands go through the platform's interface, as the daemon
// does; the commands that set objects work where the store lets them
// (store/administration.h: the stand-in's files).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "ctl/ctl.h"
#include "ctl/hand_over.h"
#include "store/administration.h"

namespace {

using ctl::kStoreError;
using ctl::kUsageError;

// Where this caller may not read the stand-in's files: said with the fix.
bool store_refused() {
  if (!store::objects_are_files()) return false;
  const std::string problem = ctl::store_access_problem(false);
  if (problem.empty()) return false;
  ctl::print_error(problem);
  return true;
}

// A word the command line did not call for, named before the usage.
int unexpected(const char* what, const char* word) {
  ctl::print_error(std::string(what) + " '" + word + "'");
  ctl::print_usage(stderr);
  return kUsageError;
}

std::string settings_path() {
  const char* conf = std::getenv("MRVNDDNS_CONF");
  return (conf != nullptr && *conf != '\0') ? conf : "/etc/mrvnddns.conf";
}

}  // namespace

int main(int argc, char** argv) {
  // dorvixctl's own lines are its own (ctl::print_error), escaped for a
  // terminal: it never shares the daemon's standard error. The store's
  // stand-in, which it links, writes through the daemon's log module, and
  // names dorvixctl there.
  common::set_log_program("dorvixctl");
  if (argc < 2) {
    ctl::print_usage(stderr);
    return kUsageError;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    if (argc > 2) return unexpected("unexpected argument", argv[2]);
    ctl::print_usage(stdout);
    return 0;
  }
  if (command == "set-login") return ctl::set_login(argc, argv);
  if (command == "set-device") return ctl::set_device(argc, argv);
  if (command == "set-registration") return ctl::set_registration(argc, argv);
  if (command == "hand-over") return ctl::hand_over_command(argc, argv, settings_path());
  if (command == "show" || command == "check" || command == "status") {
    bool json = false, read_store = true;
    for (int i = 2; i < argc; ++i) {
      if (command == "status" && std::strcmp(argv[i], "--json") == 0)
        json = true;
      else if (command == "status" && std::strcmp(argv[i], "--no-store") == 0)
        read_store = false;
      else
        return unexpected("unexpected argument", argv[i]);
    }
    if (command == "show") return store_refused() ? kStoreError : ctl::show();
    if (command == "check") return ctl::check(settings_path());
    return ctl::status("/tmp", json, settings_path(), read_store);
  }
  return unexpected("unknown command", argv[1]);
}
