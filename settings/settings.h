// The deployment settings the daemon is supplied with (the provider's API
// host and service, the web interface's login link, the OEM key), read once
// at start from a "key = value" file. Errors name the file, the line and
// the key, never a value: one of them is the OEM key.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace settings {

struct Settings {
  std::string api_host;
  std::string api_service = "80";  // the port in digits; a service name is looked up at load
  std::string login_url;
  std::array<unsigned char, 32> oem_key{};
};

// The process-wide settings the requests and the outcome texts use.
extern Settings current;

// The most characters of login_url that still let the longest outcome text
// that carries it fit its 511 characters.
inline constexpr std::size_t kLoginUrlLimit = 234;

// Parses a "key = value" settings file. On failure returns false and sets
// error to one line naming the file, the line and the key, never a value.
bool load_settings(const std::string& path, Settings& out, std::string& error);

// Every problem of a settings file, one line each, in file order; empty (and
// out filled) when it loads. A file this process may not read gets its fix,
// naming group (the process's group id when empty).
std::vector<std::string> settings_errors(const std::string& path, Settings& out, const std::string& group = "");

// One line when users other than the owner and the group may read or change
// the file (it holds the OEM key); empty otherwise.
std::string settings_permission_warning(const std::string& path);

}  // namespace settings
