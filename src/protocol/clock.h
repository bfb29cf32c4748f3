// Readings of the real-time clock for the knock schedule.
#pragma once

#include <time.h>

#include <cstdint>
#include <expected>

#include "base/error.h"

namespace brimvale {

/// Whole seconds since the Unix epoch (sub-second part cut off) for a given
/// real-time clock value. A value before the epoch, which nothing can be
/// scheduled from, is a Clock error. Kept apart from the clock read so that
/// both cases can be checked without moving the system clock.
[[nodiscard]] std::expected<std::uint64_t, Error> epoch_secs_at(const timespec& now);

/// Milliseconds since the Unix epoch, secs * 1000 + nanos / 1'000'000, with
/// the same Clock error as epoch_secs_at.
[[nodiscard]] std::expected<unsigned __int128, Error> epoch_millis_at(const timespec& now);

/// epoch_secs_at and epoch_millis_at of the real-time clock now.
[[nodiscard]] std::expected<std::uint64_t, Error> read_epoch_secs();
[[nodiscard]] std::expected<unsigned __int128, Error> read_epoch_millis();

}  // namespace brimvale
