// Preloaded into the daemon by tests whose subject is not the wait itself
// (Router::fast_pauses): the poll loop's plain pauses (a wait on no
// descriptor: the 1, 30 and 120 s waits) last a fraction of their time, so
// a test meets the next try or the end of a rest in milliseconds. Waits on a
// socket (the provider's, the kernel's address notifications) and the
// clock keep their real time, so the exchange's waits and deadline and the
// idle watch behave as shipped, and so do the short polls of the reports
// (for the bus client's end, a busy logger): only pauses of a second or more
// are the loop's.
//
//   MRVN_PAUSE_DIVISOR  how many times shorter a pause is (default 1000)
//   MRVN_PAUSE_LOG      a file that gets the length each pause asked for, in
//                       milliseconds, one a line, before it is shortened
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

long long divisor() {
  static const long long value = [] {
    const char* text = ::getenv("MRVN_PAUSE_DIVISOR");
    const long long parsed = text != nullptr ? ::atoll(text) : 0;
    return parsed > 0 ? parsed : 1000;
  }();
  return value;
}

// One append per pause, so that lines of several processes never mix.
void note(long long milliseconds) {
  const char* path = ::getenv("MRVN_PAUSE_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%lld\n", milliseconds);
  if (length > 0 && ::write(fd, line, static_cast<std::size_t>(length)) < 0) {
    // Nothing to do: the test that reads the log finds the line missing.
  }
  ::close(fd);
}

// For the daemon alone: the programs it starts (the bus client's shell) run
// without it, as they would anyway where the daemon is on another C library
// than they are, whose loader cannot load this build of it.
__attribute__((constructor)) void keep_from_children() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" int ppoll(struct pollfd* entries, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  static const auto real =
      reinterpret_cast<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>(::dlsym(RTLD_NEXT, "ppoll"));
  if (count != 0 || timeout == nullptr || timeout->tv_sec < 1) return real(entries, count, timeout, mask);
  const long long asked = timeout->tv_sec * 1000000000LL + timeout->tv_nsec;
  note(asked / 1000000);
  const long long nanoseconds = asked / divisor();
  const timespec shorter{static_cast<time_t>(nanoseconds / 1000000000LL), static_cast<long>(nanoseconds % 1000000000LL)};
  return real(entries, count, &shorter, mask);
}
