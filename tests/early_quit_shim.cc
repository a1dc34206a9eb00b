// Preloaded into the daemon: the first of its calls to prctl() or
// setrlimit(), which its start-up makes before it reads anything, raises
// SIGQUIT before going on, as a stop sent the moment the daemon starts
// would. Only the process that creates the mark file $EARLY_QUIT_MARK does
// so (a child the daemon starts inherits the preload), and the mark tells
// the test that the shim ran at all (a static daemon never loads it).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace {

void quit_once() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* mark = std::getenv("EARLY_QUIT_MARK");
  if (mark == nullptr) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  ::raise(SIGQUIT);
}

}  // namespace

extern "C" int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long a2 = va_arg(args, unsigned long), a3 = va_arg(args, unsigned long);
  unsigned long a4 = va_arg(args, unsigned long), a5 = va_arg(args, unsigned long);
  va_end(args);
  quit_once();
  static const auto real = reinterpret_cast<int (*)(int, ...)>(::dlsym(RTLD_NEXT, "prctl"));
  return real(option, a2, a3, a4, a5);
}

extern "C" int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) noexcept {
  quit_once();
  static const auto real =
      reinterpret_cast<int (*)(__rlimit_resource_t, const struct rlimit*)>(::dlsym(RTLD_NEXT, "setrlimit"));
  return real(resource, limit);
}
