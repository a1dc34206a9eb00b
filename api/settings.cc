// The deployment settings file: one "key = value" a line, "#" comments and
// blank lines allowed. Errors name the file, the line and the key; a value is
// never repeated, since one of them is the OEM key.
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/api.h"

namespace api {

// Turns a settings file into a checked Settings object, or into one error text for the first
// problem met. load_settings pulls lines through next_line, trims them, splits each into key and
// value, and has a validator matched to the key accept or refuse the value. Results gather in a
// local object and reach the caller's only after the whole file has passed. The global below is
// not touched by the loader unless a caller hands it in as the target.
Settings settings;

namespace {

std::string trim(const std::string& text) {
  const char* space = " \t\r";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  // With " a b " first is 1 and the last match is 3, so three characters, "a b", are kept; inner
  // blanks survive.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

bool parse_oem_key(const std::string& text, std::array<unsigned char, 32>& key) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte, the high one first: "a3" gives 10 * 16 + 3 = 163.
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

bool is_service(const std::string& text) {
  if (!is_plain_text(text)) return false;
  // Names are looked up in the system's services database, so the same name can pass on one host
  // and fail on another; digits fall through to the range check.
  if (::getservbyname(text.c_str(), "tcp") != nullptr) return true;
  char* end = nullptr;
  long port = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && port >= 1 && port <= 65535;
}

}  // namespace

// The next line of file without its newline; false at the end. Standard
// I/O rather than iostreams keeps the daemon small.
bool next_line(std::FILE* file, std::string& line) {
  line.clear();
  // An int, so that EOF stays distinct from a 0xFF byte.
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') line += static_cast<char>(c);
  // A last line without a newline still counts, while a file's final newline yields no extra empty
  // line.
  return c != EOF || !line.empty();
}

bool load_settings(const std::string& path, Settings& out, std::string& error) {
  // The "e" flag keeps the descriptor from being inherited across an exec; the unique_ptr closes
  // the file on every return.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) {
    error = path + ": cannot read the settings file";
    return false;
  }
  Settings parsed;
  bool have_host = false, have_url = false, have_key = false;
  std::string line;
  for (int number = 1; next_line(file.get(), line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    std::string content = trim(line);
    if (content.empty() || content[0] == '#') continue;
    // Only the first "=" splits, so "login_url = x?a=b" keeps the value "x?a=b". A repeated key
    // overwrites the earlier value.
    std::size_t equals = content.find('=');
    if (equals == std::string::npos) {
      error = where + "malformed line (expected key = value)";
      return false;
    }
    std::string key = trim(content.substr(0, equals)), value = trim(content.substr(equals + 1));
    if (key == "api_host") {
      if (!is_plain_text(value) || value.size() > 255) {
        error = where + "api_host: must be a host name or dotted address of at most 255 characters";
        return false;
      }
      parsed.api_host = value;
      have_host = true;
    } else if (key == "api_service") {
      if (!is_service(value)) {
        error = where + "api_service: must be a TCP service name or a port from 1 to 65535";
        return false;
      }
      parsed.api_service = value;
    } else if (key == "login_url") {
      if (!is_plain_text(value) || value.size() > kLoginUrlLimit) {
        error = where + "login_url: must be a web address of at most " + std::to_string(kLoginUrlLimit) +
                " characters without spaces";
        return false;
      }
      parsed.login_url = value;
      have_url = true;
    } else if (key == "oem_key") {
      if (!parse_oem_key(value, parsed.oem_key)) {
        error = where + "oem_key: must be exactly 64 hexadecimal digits";
        return false;
      }
      have_key = true;
    } else {
      error = where + (key.empty() ? std::string("malformed line (empty key)") : "unknown key " + key);
      return false;
    }
  }
  // api_service is optional and keeps its initial value from Settings when absent. Only the first
  // missing key is reported.
  const char* missing = !have_host ? "api_host" : !have_url ? "login_url" : !have_key ? "oem_key" : nullptr;
  if (missing != nullptr) {
    error = path + ": missing key " + missing;
    return false;
  }
  out = parsed;
  return true;
}

}  // namespace api
