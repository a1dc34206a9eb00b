// What the router's other components see of the daemon: the notification on
// the message bus, the status files the web interface reads, and the one
// system-log record of every update cycle that reaches an outcome.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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

// Writes the "Executing" debug line, runs the command through /bin/sh and
// waits for it; returns the shell's exit status.
int send_commandline_notification(const NotifTable& table, int count);

// ---- Status files and log record -----------------------------------------------

// Where the status files go; "/tmp" unless a test says otherwise.
void set_status_directory(const std::string& directory);

// Each replaces its file whole with the text and one newline; failures leave
// the previous file in place.
void MorvaneDdns_ResponseUpdate(const std::string& provider, const std::string& text);
void MorvaneDdns_DateUpdate(const std::string& date);
void MorvaneDdns_ErrIdUpdate(std::int8_t number);
void MorvaneDdns_ErrIdUpdate_2(std::int8_t number);

// The local time as "14:05pm,03/07/2024" (hour on the 24-hour clock).
std::string MorvaneDdns_GetSystemDate();

// Logs "[Dynamic DNS] host name <host> registration successful|failure," to
// local5/info and fills the three status pairs of notif_name_value. Status
// files that could not be replaced since the last call are named, with the
// system's reason, in one line on standard error.
void update_status_error(const std::string& status, const std::string& error_class, const std::string& host);

}  // namespace report
