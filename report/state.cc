// The daemon's state file: what it does now and the address it last sent,
// for dorvixctl status.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"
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

// The state file's text, built in a fixed array that the longest one fits:
// ten keys, six numbers, and the texts cut to their limits.
struct StateText {
  std::array<char, 512> bytes;
  std::size_t size = 0;
};

void append_key(StateText& out, const char* key) {
  const std::size_t length = std::strlen(key);
  std::memcpy(out.bytes.data() + out.size, key, length);
  out.size += length;
  out.bytes[out.size++] = ' ';
}

// "key value\n" for one of the daemon's own texts, cut to limit characters,
// with every control character shown as '?': the login's texts are
// anyone's bytes, and each must stay on its line.
void append_text_line(StateText& out, const char* key, const char* text, std::size_t limit) {
  append_key(out, key);
  for (std::size_t at = 0; text[at] != '\0' && at < limit; ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    out.bytes[out.size++] = c < 0x20 || c == 0x7f ? '?' : text[at];
  }
  out.bytes[out.size++] = '\n';
}

void append_number_line(StateText& out, const char* key, long long number) {
  append_key(out, key);
  out.size += common::write_decimal(number, out.bytes.data() + out.size);
  out.bytes[out.size++] = '\n';
}

void format_state(const StateValues& state, StateText& text) {
  append_text_line(text, "now", state.now, 15);
  static constexpr const char* kNumberKeys[] = {"since", "until", "tries", "pid", "started"};
  const long long numbers[] = {state.since, state.until, state.tries, state.pid, state.started};
  for (std::size_t i = 0; i < std::size(numbers); ++i) append_number_line(text, kNumberKeys[i], numbers[i]);
  static constexpr const char* kTextKeys[] = {"interface", "host", "address"};
  static constexpr std::size_t kTextLimits[] = {63, 127, 15};
  const char* const texts[] = {state.interface, state.host, state.address};
  for (std::size_t i = 0; i < std::size(texts); ++i) append_text_line(text, kTextKeys[i], texts[i], kTextLimits[i]);
  append_number_line(text, "sent", state.sent);
}

}  // namespace

std::string format_daemon_state(const StateValues& state) {
  StateText text;
  format_state(state, text);
  return std::string(text.bytes.data(), text.size);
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
    const bool numeric =
        key == "since" || key == "until" || key == "tries" || key == "pid" || key == "started" || key == "sent";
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
    } else if (key == "started") {
      state.started = number;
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

void write_daemon_state(const StateValues& state) {
  StateText text;
  format_state(state, text);
  replace_status_file(kStateFileName, std::string_view(text.bytes.data(), text.size));
}

long long process_start_time(long long pid) {
  if (pid <= 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "re"), std::fclose);
  std::array<char, 1024> line;  // far more than the line, whose fields past the name are numbers
  if (file == nullptr || std::fgets(line.data(), line.size(), file.get()) == nullptr) return 0;
  // The name (field 2, within parentheses) may hold blanks and parentheses
  // of its own: the fields, one blank apart, are counted from the last ')'.
  const char* blank = std::strrchr(line.data(), ')');
  if (blank != nullptr) ++blank;  // the blank before field 3
  for (int field = 3; field < 22 && blank != nullptr; ++field) blank = std::strchr(blank + 1, ' ');
  if (blank == nullptr) return 0;
  char* end = nullptr;
  const long long started = std::strtoll(blank + 1, &end, 10);
  return end != blank + 1 && started > 0 ? started : 0;
}

}  // namespace report
