// Preloaded into the daemon for the soak and the valgrind run: the poll
// loop's plain pauses (a wait on no descriptor) last a thousandth of their
// time, so hundreds of update cycles fit into seconds. Waits on a socket
// (the provider's, the kernel's address notifications) are left as they are.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

extern "C" int ppoll(struct pollfd* entries, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  static const auto real =
      reinterpret_cast<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>(::dlsym(RTLD_NEXT, "ppoll"));
  if (count != 0 || timeout == nullptr) return real(entries, count, timeout, mask);
  const long long nanoseconds = (timeout->tv_sec * 1000000000LL + timeout->tv_nsec) / 1000;
  const timespec shorter{static_cast<time_t>(nanoseconds / 1000000000LL), static_cast<long>(nanoseconds % 1000000000LL)};
  return real(entries, count, &shorter, mask);
}
