#include "common/wait.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace common {

volatile std::sig_atomic_t pending_signal = 0;

namespace {

// The signal mask of the waits: the daemon's own, with SIGQUIT unblocked.
sigset_t wait_mask;
bool wait_mask_ready = false;

// When the first report wait saw the pending stop; -1 while there is none.
long long stop_seen_ms = -1;

// The end of a report's wait: its own deadline, or the stop's grace.
long long report_limit(long long deadline) {
  if (pending_signal == 0) {
    stop_seen_ms = -1;
    return deadline;
  }
  if (stop_seen_ms < 0) stop_seen_ms = monotonic_ms();
  const long long grace_end = stop_seen_ms + kStopGraceMs;
  return deadline < 0 ? grace_end : std::min(deadline, grace_end);
}

// A ppoll that finds a descriptor ready puts the daemon's mask back before
// a signal that came meanwhile is delivered: the stop stays pending, and a
// peer that keeps its socket readable would hold it for as long as it
// likes. The stop's handler is run here instead, by unblocking SIGQUIT for
// a moment.
void deliver_pending_stop() {
  sigset_t pending;
  if (!wait_mask_ready || ::sigpending(&pending) != 0 || sigismember(&pending, SIGQUIT) != 1) return;
  sigset_t kept;
  ::sigprocmask(SIG_SETMASK, &wait_mask, &kept);  // the handler runs as this returns
  ::sigprocmask(SIG_SETMASK, &kept, nullptr);
}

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
  const int ready = ::ppoll(entries, count, &timeout, wait_mask_ready ? &wait_mask : nullptr);
  if (ready > 0) deliver_pending_stop();
  if (ready > 0 && pending_signal != 0) {
    errno = EINTR;
    return -1;
  }
  return ready;
}

int wait_report(pollfd* entries, nfds_t count, long long deadline) {
  const long long limit = report_limit(deadline);
  timespec timeout{};
  if (limit >= 0) {
    // As a long, at most a day: a 64-bit division would bring the C
    // runtime's long division into the 32-bit routers' builds.
    const long remaining = static_cast<long>(std::min(limit - monotonic_ms(), 86400000LL));
    if (remaining <= 0) return 0;
    timeout = {static_cast<time_t>(remaining / 1000), (remaining % 1000) * 1000000};
  }
  const int ready = ::ppoll(entries, count, limit >= 0 ? &timeout : nullptr, wait_mask_ready ? &wait_mask : nullptr);
  // Ready, the wait's result stands; a stop that came meanwhile starts its
  // grace from the next wait on.
  if (ready > 0) deliver_pending_stop();
  return ready;
}

bool stop_grace_spent() {
  const long long limit = report_limit(-1);
  return limit >= 0 && limit <= monotonic_ms();
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace common
