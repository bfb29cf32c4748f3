// Readings of the real-time clock for the knock schedule.
#pragma once

#include <time.h>

#include <cstdint>

namespace brimvale {

/// Whole seconds since the Unix epoch (sub-second part cut off). A clock
/// before the epoch is fatal: "Unable to calculate epoch time" on stderr.
std::uint64_t epoch_secs();

/// Milliseconds since the Unix epoch: secs * 1000 + nanos / 1'000'000.
unsigned __int128 epoch_millis();

/// The two readings above for a given real-time clock value, with the same
/// fatal path for a value before the epoch. Kept apart from the clock read
/// so that both can be checked without moving the system clock.
std::uint64_t epoch_secs_at(const timespec& now);
unsigned __int128 epoch_millis_at(const timespec& now);

}  // namespace brimvale
