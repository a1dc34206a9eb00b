// dorvixctl's commands: `show`, `check` (would the daemon run, and what to
// fix) and `status` (the last outcome, in words, and what the daemon does
// now), which read the store through the platform's interface alone (what
// that cannot tell: store/administration.h), and the commands that set
// objects. None ever shows a secret.
#pragma once

#include <array>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "store/administration.h"

namespace ctl {

inline constexpr int kStoreError = 1, kUsageError = 2;

// Text as it may reach a terminal: every control character (C0, DEL and the
// C1 block), and every byte that is not part of well-formed UTF-8, as \xHH,
// so that no escape sequence in a file the tool prints is ever run by the
// terminal; the line separators and bidirectional controls
// (common/text.h) as \u{202e}, so that none reorders what is shown.
// Everything else is kept as it is.
std::string printable(std::string_view text);

// A line of standard output, and "dorvixctl: MESSAGE" on standard error,
// both printable.
void print_line(const std::string& line);
void print_error(const std::string& message);

// dorvixctl's usage, every command this build has, to out.
void print_usage(std::FILE* out);

// ---- What every command needs to know of the host -------------------------------------

// The first executable ubus on PATH, or "".
std::string bus_client_on_path();

// The command that restarts the daemon under this host's service manager:
// systemd's, the firmware's init script, or in words where neither is.
std::string restart_command();

// The properties of the mrvnddns unit as systemd has them in force
// ("PrivateTmp" gives "yes"); empty where there is no systemctl, no systemd
// to answer or no answer within a few seconds.
std::map<std::string, std::string> unit_properties(std::initializer_list<const char*> names);

// Empty when this caller may read (write: and write) the store; otherwise
// why not, with the fix: run as root, or as the store's owner.
std::string store_access_problem(bool write);

// ---- set-login, set-device, set-registration ---------------------------------
// Two builds: ctl_set.cc writes the stand-in's objects; where a platform's
// library is the store, ctl_set_platform.cc says that the router's own
// interface sets them.

// The fix for a missing or wrong object: command (a dorvixctl command line)
// where dorvixctl sets the object, otherwise that the router's own
// interface sets it.
std::string set_with(store::Object object, const std::string& command);

// The usage lines of the commands below, each "       dorvixctl ..." (a
// continuation indented further), and a closing note for the usage.
const char* setting_usage();
const char* setting_usage_note();

// 0, or kUsageError or kStoreError with what went wrong said. With a
// platform's library each says that the router's own interface sets what
// it would set, and returns kUsageError.
int set_login(int argc, char** argv);
int set_device(int argc, char** argv);
int set_registration(int argc, char** argv);

// ---- show --------------------------------------------------------------------

// Every object, one "name = value" a line, secrets only as (set) or (empty);
// 1 when the store or an object in it cannot be read.
int show();

// ---- check -------------------------------------------------------------------

// Error: the daemon would not start. Broken: it would start, but not work
// (it would wait for ever, or never reach the provider). Unchecked: this
// caller's rights do not let it look; the daemon's may.
enum class Level { Ok, Warning, Error, Broken, Unchecked };

struct Finding {
  Level level;
  std::string subject;  // "settings", "login", "WAN interface", ...
  std::string text;     // what is found and, for a problem, how to fix it
};

// "error: login: ..." as check prints it.
std::string format_finding(const Finding& finding);

// Every finding about the settings file, the store, the WAN interface, the
// API host and the bus client, read as the daemon would read them.
// as_daemon: the caller has the daemon's rights (root, or the store's
// owner), so what it cannot read the daemon cannot either.
std::vector<Finding> check_findings(const std::string& settings_path, bool as_daemon = true);

// Prints the findings and a closing verdict; 0 only when the daemon would
// run and work. As root, with a store owned by another user (the daemon's),
// the checks run as that user so that they see what the daemon can read.
int check(const std::string& settings_path);

// ---- status ------------------------------------------------------------------

// The four status files, each without its final newline; nullopt when
// absent or not read, and then in problems (same order) why it was not.
struct StatusFiles {
  std::optional<std::string> outcome, date, errid, errid2;
  std::array<std::string, 4> problems{};
};

inline constexpr std::array<const char*, 4> kStatusFileNames = {"ddns.log.morvane", "ddns.date", "ddns.errid",
                                                                "mrvnddns.errid"};

StatusFiles read_status_files(const std::string& directory);

// The status files in directory that the daemon's user (the store's owner)
// could not replace: in a sticky directory, files of another owner (root's,
// left by a manual run of an older daemon, or planted). One line each, with
// the fix; none when the daemon runs as root.
std::vector<std::string> unreplaceable_status_files(const std::string& directory);

// The last outcome in words: what happened, when, its error class.
std::vector<std::string> describe_outcome(const StatusFiles& files);

// success, refused (the provider answered with a failure), unreachable,
// none (no outcome yet), or unknown (an outcome number no row writes).
std::string outcome_class(const StatusFiles& files);

// What the daemon does now, as the state file and the store's lock tell.
struct Now {
  std::optional<bool> running;               // nullopt: this caller cannot tell
  std::optional<report::DaemonState> state;  // the state file, the running daemon's or the last one's
  bool current = false;                      // state is the running daemon's
  std::string state_problem;                 // why the state file was not read
  std::string not_running_why;               // where the service manager knows
};

// The state file in directory and whether a daemon runs: the store's lock
// where this caller may look and read_store allows, else the state file's pid.
Now look_now(const std::string& directory, bool read_store = true);

// The "now" line's text: updating, resting until HH:MM:SS, waiting for
// IFNAME to get an IPv4 address, gave up, not running, ...; local times,
// at is the present (seconds since the epoch).
std::string describe_now(const Now& now, long long at);

// The one word of what it does now: the state file's (updating, resting,
// retrying, watching, no-interface, no-address, gave-up), not-running or
// unknown.
std::string now_word(const Now& now);

// dorvixctl status's exit status: 0 the last outcome a success and the
// daemon running; 1 this caller cannot tell whether it runs; 3 it does not
// run; 4 it runs and the last outcome is a failure; 5 it runs and nothing
// has reached an outcome yet.
int status_exit(const StatusFiles& files, const Now& now);

// A JSON string with its quotes: every control character, quote, backslash,
// angle bracket, ampersand, apostrophe, line and paragraph separator and
// bidirectional control escaped, bytes that are not UTF-8 as U+FFFD, so it
// can go into a page or a script as it is.
std::string json_string(std::string_view text);

// Prints the last outcome from the status files in directory (/tmp), what
// the daemon does now, the address it last sent, the stored identity's
// presence (never the key) and whether a daemon runs; with json, all of it
// as one JSON object. The settings, where this caller may read them, give
// the hints their login_url. Without read_store the store (and the
// settings) are left alone whoever runs it, as by a caller who may not read
// them. Exit status: status_exit.
int status(const std::string& directory, bool json = false, const std::string& settings_path = "",
           bool read_store = true);

}  // namespace ctl
