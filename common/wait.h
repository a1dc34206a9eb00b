// Waits that the stop signal ends. SIGQUIT stays blocked while the daemon
// works and is unblocked only for exactly the length of a wait: the loop's
// pauses, every wait on the provider's socket, and the reports' waits (the
// log record, the bus client). A stop that arrives while the daemon is busy
// is then never lost or slept through: the next wait fails at once. The one
// wait no stop ends is the system resolver's, inside gethostbyname().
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
// when a signal is pending, when one arrives during the wait, and when one
// came while the poll found a descriptor ready.
int wait_unblocked(pollfd* entries, nfds_t count, long milliseconds);

// How long the reports of the try that a stop cut short may still take,
// together (a stop ends the series: no further try is made or reported): a
// logger or a bus client that cannot take its report in time does not
// hold the exit.
inline constexpr long long kStopGraceMs = 500;

// A report's wait: poll on the descriptors (none: a pause) until
// `deadline` on monotonic_ms() (-1: no deadline), with SIGQUIT unblocked
// meanwhile. While a stop is pending the wait ends at the latest
// kStopGraceMs after the first report wait that saw the stop. As poll,
// except: 0 when the time is up, and -1 with EINTR when a signal came, for
// the caller to look again.
int wait_report(pollfd* entries, nfds_t count, long long deadline);

// True once a pending stop has used up the reports' grace: a report not yet
// begun is given up without being tried.
bool stop_grace_spent();

// Milliseconds on the kernel's monotonic clock (clock_gettime), for every
// deadline of the daemon's and dorvixctl's.
long long monotonic_ms();

}  // namespace common
