// The deployment settings file: one "key = value" a line, "#" comments and
// blank lines allowed, values optionally quoted.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/text.h"
#include "settings/settings.h"

namespace settings {

Settings current;

namespace {

std::string trim(const std::string& text) {
  const char* space = " \t\r";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

bool parse_oem_key(const std::string& text, std::array<unsigned char, 32>& key) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// Printable, no spaces: the value goes into a request line header.
bool is_plain_text(const std::string& text) {
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f) return false;
  return !text.empty();
}

// The port of a service text, in digits, or "": digits are the port; a
// name is looked up once, here, in the system's services database, and
// "http" is port 80 also where there is none (a router without
// /etc/services).
std::string service_port(const std::string& text) {
  if (!is_plain_text(text)) return "";
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (*end == '\0') return port >= 1 && port <= 65535 ? text : "";
  if (const servent* known = ::getservbyname(text.c_str(), "tcp"); known != nullptr)
    return common::decimal(static_cast<int>(ntohs(static_cast<std::uint16_t>(known->s_port))));
  return text == "http" ? "80" : "";
}

// The web interface puts login_url into an attribute of the host-limit
// text: a quote or an angle bracket would end it or open markup, a blank
// or a control character break it, and anything but a web address is no
// link.
bool is_web_address(const std::string& text) {
  const char* address = text.c_str();
  const std::size_t scheme = std::strncmp(address, "https://", 8) == 0 ? 8 : std::strncmp(address, "http://", 7) == 0 ? 7 : 0;
  if (scheme == 0 || text.size() == scheme) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>') return false;
  return true;
}

// The next line of file without its newline; false at the end. Standard
// I/O rather than iostreams keeps the daemon small.
bool next_line(std::FILE* file, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') line += static_cast<char>(c);
  return c != EOF || !line.empty();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value after "=": quoted, it is taken as it stands between its quotes;
// otherwise it ends at a "#" that follows a blank (a comment), and blanks
// around it are dropped. A "#" inside a word (a web address's fragment) stays.
// False with problem set when the quotes do not close or text follows them.
bool parse_value(const std::string& raw, std::string& value, std::string& problem) {
  std::size_t at = 0;
  while (at < raw.size() && is_blank(raw[at])) ++at;
  if (at < raw.size() && (raw[at] == '"' || raw[at] == '\'')) {
    const std::size_t close = raw.find(raw[at], at + 1);
    if (close == std::string::npos) {
      problem = "unterminated quote";
      return false;
    }
    value = raw.substr(at + 1, close - at - 1);
    std::size_t rest = close + 1;
    while (rest < raw.size() && is_blank(raw[rest])) ++rest;
    if (rest < raw.size() && raw[rest] != '#') {
      problem = "text after the closing quote";
      return false;
    }
    return true;
  }
  std::size_t end = at;
  while (end < raw.size() && !(raw[end] == '#' && (end == 0 || is_blank(raw[end - 1])))) ++end;
  value = trim(raw.substr(at, end - at));
  return true;
}

// One line of the list: where the problem is, then what it is.
void add_error(std::vector<std::string>& errors, const std::string& where, const char* problem) {
  errors.push_back(where + problem);
}

}  // namespace

std::vector<std::string> settings_errors(const std::string& path, Settings& out, const std::string& group_name) {
  std::vector<std::string> errors;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) {
    const int error = errno;
    std::string line = path + ": cannot read the settings file: " + std::strerror(error);
    // The daemon's group reads it, as the package installs it; the daemon
    // looks up no names, so it gives the number.
    if (error == EACCES) {
      const std::string group = group_name.empty() ? common::decimal(::getegid()) : group_name;
      line.append(" (give it the daemon's group: chown root:").append(group).append(" ").append(path);
      line.append("; chmod 0640 ").append(path).append(")");
    }
    errors.push_back(std::move(line));
    return errors;
  }
  Settings parsed;
  bool have_host = false, have_url = false, have_key = false;
  std::string line;
  for (int number = 1; next_line(file.get(), line); ++number) {
    const std::string where = path + ":" + common::decimal(number) + ": ";
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    std::size_t equals = content.find('=');
    if (equals == std::string::npos) {
      add_error(errors, where, "malformed line (expected key = value)");
      continue;
    }
    std::string key = trim(content.substr(0, equals)), value, problem;
    if (key.empty()) {
      add_error(errors, where, "malformed line (empty key)");
      continue;
    }
    if (!parse_value(content.substr(equals + 1), value, problem)) {
      errors.push_back(where + key + ": " + problem);
      continue;
    }
    if (key == "api_host") {
      if (!is_plain_text(value) || value.size() > 255)
        add_error(errors, where, "api_host: must be a host name or dotted address of at most 255 characters");
      parsed.api_host = value;
      have_host = true;
    } else if (key == "api_service") {
      parsed.api_service = service_port(value);
      if (parsed.api_service.empty())
        add_error(errors, where, "api_service: must be a TCP service name or a port from 1 to 65535");
    } else if (key == "login_url") {
      static_assert(kLoginUrlLimit == 234, "the text below gives the limit");
      if (!is_web_address(value) || value.size() > kLoginUrlLimit)
        add_error(errors, where,
                  "login_url: must be an http:// or https:// address of at most 234 characters, without blanks, "
                  "quotes, angle brackets or control characters");
      parsed.login_url = value;
      have_url = true;
    } else if (key == "oem_key") {
      if (!parse_oem_key(value, parsed.oem_key))
        add_error(errors, where, "oem_key: must be exactly 64 hexadecimal digits");
      have_key = true;
    } else {
      errors.push_back(where + "unknown key " + key);
    }
  }
  if (std::ferror(file.get())) {
    errors.push_back(path + ": cannot read the settings file: " + std::strerror(errno));
    return errors;
  }
  if (!have_host) add_error(errors, path, ": missing key api_host");
  if (!have_url) add_error(errors, path, ": missing key login_url");
  if (!have_key) add_error(errors, path, ": missing key oem_key");
  if (errors.empty()) out = parsed;
  return errors;
}

bool load_settings(const std::string& path, Settings& out, std::string& error) {
  const std::vector<std::string> errors = settings_errors(path, out);
  if (errors.empty()) return true;
  error = errors.front();
  return false;
}

std::string settings_permission_warning(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & S_IRWXO) == 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  std::string warning = path;
  warning.append(": other users can ").append((info.st_mode & S_IWOTH) != 0 ? "change" : "read");
  warning.append(" it although it holds the OEM key (mode ").append(mode).append("; chmod o-rwx ").append(path);
  return warning.append(")");
}

}  // namespace settings
