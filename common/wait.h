// Waits that the stop signal ends. SIGQUIT stays blocked while the daemon
// works and is unblocked only for exactly the length of a wait: the loop's
// pauses and every wait on the provider's socket. A stop that arrives while
// the daemon is busy is then never lost or slept through: the next wait
// fails at once.
#pragma once

#include <poll.h>

#include <csignal>

namespace common {

// The number of the last caught signal, 0 when none is pending; written by
// the signal handler, read and cleared by the poll loop.
extern volatile std::sig_atomic_t pending_signal;

// Blocks SIGQUIT outside wait_unblocked from now on (once, at start).
void block_stop_signal();

// poll on the descriptors (none for a plain pause) for at most
// `milliseconds`, with SIGQUIT unblocked meanwhile. Fails with EINTR at once
// when a signal is pending, and when one arrives during the wait.
int wait_unblocked(pollfd* entries, nfds_t count, long milliseconds);

// Milliseconds on the kernel's monotonic clock, for the waits' deadlines
// (read directly: the C++ library's clock would be the daemon's only use of
// that shared library).
long long monotonic_ms();

}  // namespace common
