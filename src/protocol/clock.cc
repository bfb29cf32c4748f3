/*
 * Reads the real-time clock as whole seconds or milliseconds since the epoch, and rejects clock
 * values before the epoch.
 */
#include "protocol/clock.h"

namespace brimvale {
namespace {

timespec read_clock() {
  timespec now{};
  // CLOCK_REALTIME always exists and the pointer is valid: this cannot fail.
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

std::expected<std::uint64_t, Error> epoch_secs_at(const timespec& now) {
  if (now.tv_sec < 0) return std::unexpected(Error::clock_before_epoch(now));
  return static_cast<std::uint64_t>(now.tv_sec);
}

// The 128-bit result cannot overflow for any non-negative tv_sec. The nanoseconds are cut, not
// rounded: 2 s and 999999999 ns give 2999.
std::expected<unsigned __int128, Error> epoch_millis_at(const timespec& now) {
  if (now.tv_sec < 0) return std::unexpected(Error::clock_before_epoch(now));
  return static_cast<unsigned __int128>(now.tv_sec) * 1000 +
         static_cast<unsigned __int128>(now.tv_nsec / 1'000'000);
}

std::expected<std::uint64_t, Error> read_epoch_secs() { return epoch_secs_at(read_clock()); }

std::expected<unsigned __int128, Error> read_epoch_millis() {
  return epoch_millis_at(read_clock());
}

}  // namespace brimvale
