// The C++ library's two clocks, for the daemon and dorvixctl, which link
// the library statically (beside common/runtime.cc). The library's own,
// built for musl (scripts/musl), call a clock_gettime that musl's headers
// do not declare as throwing nothing, so their noexcept bodies carry a
// terminate handler, and with it the personality routine and the
// unwinder, into dorvixctl, which reads the steady clock. These make the
// same calls; both clocks are here, the library's object holding both
// being linked whole or not at all.
#include <time.h>

#include <chrono>
#include <ctime>

namespace std::chrono {
inline namespace _V2 {

system_clock::time_point system_clock::now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return time_point(duration(seconds(now.tv_sec) + nanoseconds(now.tv_nsec)));
}

steady_clock::time_point steady_clock::now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return time_point(duration(seconds(now.tv_sec) + nanoseconds(now.tv_nsec)));
}

}  // namespace _V2
}  // namespace std::chrono
