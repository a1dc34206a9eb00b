// The daemon's state file: what it does now and the address it last sent,
// for dorvixctl status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/report.h"

namespace report {

namespace {

bool read_number(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// A text on one line, cut to size - 1 characters: the login's texts are
// anyone's bytes.
const char* one_line(const char* text, char* out, std::size_t size) {
  std::size_t at = 0;
  for (; text[at] != '\0' && at + 1 < size; ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    out[at] = c < 0x20 || c == 0x7f ? '?' : text[at];
  }
  out[at] = '\0';
  return out;
}

}  // namespace

std::string format_daemon_state(const StateValues& state) {
  // Formatted at once: the daemon's file is smaller for it than for a chain
  // of concatenations. Its own words and the dotted address need no care.
  char interface[64], host[128], text[512];
  std::snprintf(text, sizeof text,
                "now %.15s\nsince %lld\nuntil %lld\ntries %d\npid %lld\ninterface %s\nhost %s\naddress %.15s\n"
                "sent %lld\n",
                state.now, state.since, state.until, state.tries, state.pid,
                one_line(state.interface, interface, sizeof interface), one_line(state.host, host, sizeof host),
                state.address, state.sent);
  return text;
}

bool parse_daemon_state(const std::string& text, DaemonState& state) {
  state = {};
  bool have_now = false, have_since = false, have_pid = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    long long number = 0;
    const bool numeric = key == "since" || key == "until" || key == "tries" || key == "pid" || key == "sent";
    if (numeric && !read_number(value, number)) return false;
    if (key == "now") {
      state.now = value;
      have_now = !value.empty();
    } else if (key == "since") {
      state.since = number;
      have_since = true;
    } else if (key == "until") {
      state.until = number;
    } else if (key == "tries") {
      if (number < 0 || number > 1000) return false;
      state.tries = static_cast<int>(number);
    } else if (key == "pid") {
      state.pid = number;
      have_pid = number > 0;
    } else if (key == "sent") {
      state.sent = number;
    } else if (key == "interface") {
      state.interface = value;
    } else if (key == "host") {
      state.host = value;
    } else if (key == "address") {
      state.address = value;
    }
  }
  return have_now && have_since && have_pid;
}

void write_daemon_state(const StateValues& state) { replace_status_file(kStateFileName, format_daemon_state(state)); }

}  // namespace report
