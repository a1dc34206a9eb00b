// What the router's other components see of the daemon: the notification on
// the message bus, the status files the web interface reads, and the one
// system-log record of every update cycle that reaches an outcome.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace report {

// ---- Bus notification --------------------------------------------------------

struct NotifPair {
  std::string name;   // at most 255 characters
  std::string value;  // at most 255 characters
};
using NotifTable = std::array<NotifPair, 3>;

// The process-wide pairs the start-up and status notifications are built from.
extern NotifTable notif_name_value;

// Fills pair index (0-based) with plain copies, each cut to 255 characters.
void set_pair(NotifTable& table, int index, const std::string& name, const std::string& value);

inline constexpr const char* kObjectName = "Device.DynamicDNS.Client.1.Hostname.1.";

// The "ubus call velad notify '...'" command for the first count pairs, at
// most 1023 characters.
std::string build_notification_command(const NotifTable& table, int count);

// Writes the "Executing" debug line, runs the command through /bin/sh in a
// process group of its own and waits for it; returns the shell's exit
// status. A shell that cannot be started is said on standard error (-1).
// At a stop the wait ends with the stop's grace (common/wait.h): the
// client is then killed with its group (-1), and once the grace is spent
// no client is started.
int send_commandline_notification(const NotifTable& table, int count);

// ---- Status files and log record -----------------------------------------------

// Where the status files go; "/tmp" unless a test says otherwise.
void set_status_directory(const std::string& directory);

// Who owns the status files the daemon makes from now on: root running the
// daemon on a store of another user (the daemon's) gives them to that user,
// who could otherwise never replace them in a sticky /tmp. Each new file is
// given away on its own descriptor, before it is renamed into place.
void set_status_owner(uid_t user, gid_t group);

// Each replaces its file whole with the text and one newline; failures leave
// the previous file in place.
void MorvaneDdns_ResponseUpdate(const std::string& provider, const std::string& text);
void MorvaneDdns_DateUpdate(const std::string& date);
void MorvaneDdns_ErrIdUpdate(std::int8_t number);
void MorvaneDdns_ErrIdUpdate_2(std::int8_t number);

// The local time as "14:05pm,03/07/2024" (hour on the 24-hour clock).
std::string MorvaneDdns_GetSystemDate();
// The same text for a given broken-down time.
std::string format_system_date(const std::tm& local);

// The log record's bytes for the message at that local time, as syslog()
// at local5.info with the tag "t Router operation" has sent them:
// "<174>Mar  7 14:05:09 t Router operation: message", no newline.
std::string log_record_bytes(const std::tm& local, const std::string& message);

// Sends the record to the system logger at /dev/log (a datagram or, where
// the logger has a stream socket, a connection, the record then ending with
// a NUL). Given up without a logger; when the logger takes nothing for 10 s
// (said on standard error); and at a stop, when the stop's grace ends.
void send_log_record(const std::string& message);

// Replaces the file name in the status directory whole with content,
// through an exclusive temporary file beside it, mode 0644; 0, or the
// system's error of the step that failed.
int replace_status_file(const char* name, std::string_view content);

// Logs "[Dynamic DNS] host name <host> registration successful|failure," to
// local5/info and fills the three status pairs of notif_name_value. Status
// files that could not be replaced since the last call are named, with the
// system's reason, in one line on standard error.
void update_status_error(const std::string& status, const std::string& error_class, const std::string& host);

// ---- The daemon's own state -----------------------------------------------------

// What the daemon does now, for dorvixctl status: a file of the daemon's
// own beside the status files, replaced whole like them, one "key value" a
// line. The status files stay as the web interface knows them.
inline constexpr const char* kStateFileName = "mrvnddns.state";

// The state file as dorvixctl reads it back.
struct DaemonState {
  // updating, resting (after a success), retrying (between tries),
  // watching (the address unchanged), no-interface, no-address, gave-up
  // (the tries spent; only a new address brings the next), stopped.
  std::string now;
  long long since = 0;  // when it began, in seconds since the epoch
  long long until = 0;  // resting, retrying: when the wait ends; 0 otherwise
  int tries = 0;        // updating, retrying, gave-up: tries of the series so far
  long long pid = 0;
  long long started = 0;  // the process's start (process_start_time); 0 in an older daemon's file
  std::string interface, host;  // control characters shown as '?'
  std::string address;          // the WAN address of the last series of tries; "" before one
  long long sent = 0;           // when the last try of that series was sent
};

// The same as the daemon writes it: its own texts, for the time of the call
// (plain pointers, so that the daemon keeps no second copy of them).
struct StateValues {
  const char* now;
  long long since, until;
  int tries;
  long long pid, started;
  const char* interface;  // at most 63 characters are written
  const char* host;       // at most 127
  const char* address;    // at most 15
  long long sent;
};

std::string format_daemon_state(const StateValues& state);

// False when text is not a state file: no "now", "since" or "pid" line, or
// a number that does not read. Lines of unknown keys are passed over.
bool parse_daemon_state(const std::string& text, DaemonState& state);

// Replaces the state file; the daemon calls it when what it does changes.
// A failure leaves the old file; dorvixctl status then tells what it finds.
void write_daemon_state(const StateValues& state);

// When the process pid started, in clock ticks since the boot (field 22 of
// /proc/PID/stat); 0 when there is no such process or its line does not
// read. With the pid it names one process: a pid is used again, this pair
// is not.
long long process_start_time(long long pid);

}  // namespace report
