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
#include <cstring>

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

// This library's file name, the real execve and the process it was loaded
// into, found at load: the execve below runs in the daemon's vfork child,
// which calls only what is async-signal-safe (no dladdr, no dlsym) and
// writes only these buffers.
using Execve = int (*)(const char*, char* const[], char* const[]);
Execve real_execve = nullptr;
char own_name[4096];
pid_t loaded_into = 0;

__attribute__((constructor)) void find_own_name_and_execve() {
  real_execve = reinterpret_cast<Execve>(::dlsym(RTLD_NEXT, "execve"));
  loaded_into = ::getpid();
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&divisor), &self) != 0 && self.dli_fname != nullptr &&
      std::strlen(self.dli_fname) < sizeof own_name)
    std::strcpy(own_name, self.dli_fname);
}

// The preload list ("a:b c") without this library's entry, into out ("" when
// nothing is left); false when it does not fit. No C++ library here: it
// would bring the other C library's needs along in a musl build.
bool without_self(const char* list, char* out, std::size_t room) {
  const char* own = own_name[0] != '\0' ? own_name : nullptr;
  std::size_t used = 0;
  for (const char* start = list;;) {
    const char* end = start;
    while (*end != '\0' && *end != ':' && *end != ' ') ++end;
    const std::size_t length = static_cast<std::size_t>(end - start);
    const bool is_own = own != nullptr && std::strlen(own) == length && std::strncmp(start, own, length) == 0;
    if (length != 0 && !is_own) {
      if (used + length + 2 > room) return false;
      if (used != 0) out[used++] = ':';
      std::memcpy(out + used, start, length);
      used += length;
    }
    if (*end == '\0') break;
    start = end + 1;
  }
  out[used] = '\0';
  return true;
}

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

// For the daemon alone: the programs it starts (the bus client's shell) get
// the environment without this library in LD_PRELOAD, as they must where the
// daemon is on another C library than they are, whose loader cannot load
// this build of it. The daemon's own environment is left as it is, and so
// is that of a process that becomes another program itself (a wrapper's
// shell that execs valgrind, which runs the daemon with this library).
extern "C" int execve(const char* path, char* const argv[], char* const envp[]) {
  if (::getpid() == loaded_into) return real_execve(path, argv, envp);
  // One exec at a time: the daemon has one thread.
  static char preload[8192] = "LD_PRELOAD=";
  static char* entries[1024];
  std::size_t count = 0;
  bool fits = envp != nullptr;
  for (char* const* entry = envp; fits && *entry != nullptr; ++entry) {
    if (count + 2 > sizeof entries / sizeof entries[0]) {
      fits = false;
    } else if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
      entries[count++] = *entry;
    } else if (!without_self(*entry + 11, preload + 11, sizeof preload - 11)) {
      fits = false;
    } else if (preload[11] != '\0') {
      entries[count++] = preload;
    }
  }
  entries[count] = nullptr;
  return real_execve(path, argv, fits ? entries : envp);
}
