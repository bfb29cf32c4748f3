// Readings of the real-time clock for the knock schedule.
#pragma once

#include <cstdint>

namespace brimvale {

/// Whole seconds since the Unix epoch (sub-second part cut off). A clock
/// before the epoch is fatal: "Unable to calculate epoch time" on stderr.
std::uint64_t epoch_secs();

/// Milliseconds since the Unix epoch: secs * 1000 + nanos / 1'000'000.
unsigned __int128 epoch_millis();

}  // namespace brimvale
