// Random bytes for the crypto seam, straight from the kernel whichever
// library does the ciphering: a user-space generator would keep its state
// on the daemon's heap for good, and would need seeding from here anyway.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "api/crypto.h"

namespace api::crypto {

namespace {

bool read_urandom(std::span<unsigned char> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return filled == out.size();
}

}  // namespace

bool random_bytes(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Without flags it blocks only until the kernel's pool is first seeded,
    // and never hands out bytes from an unseeded one.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOSYS) return read_urandom(out.subspan(filled));  // kernels before 3.17
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace api::crypto
