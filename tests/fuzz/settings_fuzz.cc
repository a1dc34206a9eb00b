// The deployment settings file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/settings.h"
#include "tests/fuzz/fuzz.h"

// Loads each input as a settings file held in memory and traps when result, error text or loaded
// values contradict each other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("settings", 0);
  if (fd < 0) return 0;
  // One descriptor serves every run, so without the truncation a shorter input would keep the
  // previous one's tail.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  settings::Settings settings;
  std::string error;
  const bool loaded = settings::load_settings("/proc/self/fd/" + std::to_string(fd), settings, error);
  // Equal sides mean success with an error text, or failure without one.
  if (loaded == !error.empty()) __builtin_trap();
  if (loaded && (settings.api_host.empty() || settings.login_url.size() > settings::kLoginUrlLimit)) __builtin_trap();
  return 0;
}
