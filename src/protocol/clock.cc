#include "protocol/clock.h"

#include <cstdio>
#include <cstdlib>

namespace brimvale {
namespace {

// Nothing sensible can be scheduled once the clock reads a time before the
// epoch, and every caller is in the middle of publishing values: stop here,
// in the manner of a failed internal invariant.
[[noreturn]] void die_before_epoch(const timespec& now) {
  // The distance is computed in long double: -INT64_MIN seconds does not
  // fit in the clock's own integer type.
  const long double before = -(static_cast<long double>(now.tv_sec) +
                               static_cast<long double>(now.tv_nsec) / 1e9L);
  std::fprintf(stderr,
               "Unable to calculate epoch time: the real-time clock reads %.9Lf s before the "
               "Unix epoch\n",
               before);
  std::fflush(stderr);
  std::exit(101);
}

timespec read_clock() {
  timespec now{};
  // CLOCK_REALTIME always exists and the pointer is valid: this cannot fail.
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

std::uint64_t epoch_secs_at(const timespec& now) {
  if (now.tv_sec < 0) die_before_epoch(now);
  return static_cast<std::uint64_t>(now.tv_sec);
}

unsigned __int128 epoch_millis_at(const timespec& now) {
  if (now.tv_sec < 0) die_before_epoch(now);
  return static_cast<unsigned __int128>(now.tv_sec) * 1000 +
         static_cast<unsigned __int128>(now.tv_nsec / 1'000'000);
}

std::uint64_t epoch_secs() { return epoch_secs_at(read_clock()); }

unsigned __int128 epoch_millis() { return epoch_millis_at(read_clock()); }

}  // namespace brimvale
