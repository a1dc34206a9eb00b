#include "common/wait.h"

#include <cerrno>
#include <ctime>

namespace common {

volatile std::sig_atomic_t pending_signal = 0;

namespace {

// The signal mask of the waits: the daemon's own, with SIGQUIT unblocked.
sigset_t wait_mask;
bool wait_mask_ready = false;

}  // namespace

void block_stop_signal() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  if (::sigprocmask(SIG_BLOCK, &quit, &wait_mask) == 0) {
    sigdelset(&wait_mask, SIGQUIT);
    wait_mask_ready = true;
  }
}

int wait_unblocked(pollfd* entries, nfds_t count, long milliseconds) {
  if (pending_signal != 0) {
    errno = EINTR;
    return -1;
  }
  if (milliseconds < 0) milliseconds = 0;
  const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  return ::ppoll(entries, count, &timeout, wait_mask_ready ? &wait_mask : nullptr);
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace common
