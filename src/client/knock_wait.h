// Choosing the value to knock with, and waiting for a period in which there
// is one: the current period's value may be 0 (a SYN cannot carry it) or
// already spent by an earlier connection of this user.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "client/knock_error.h"

namespace brimvale::knock {

/// The wall clock and the sleep the wait uses; tests pass their own.
struct KnockClock {
  std::function<std::uint64_t()> now;             // seconds since the Unix epoch
  std::function<void(std::uint64_t secs)> sleep;

  static KnockClock system();
};

/// The value to send now, and the end of the period it belongs to.
struct PlannedKnock {
  std::uint32_t value = 0;
  std::uint64_t period_end = 0;
};

/// Whether `value` was already spent in the period that contains `now`.
using ValueUsed = std::function<bool(std::uint32_t value, std::uint64_t now)>;

/// Returns the value to knock with, first sleeping to the next period while
/// this period's value is 0 or spent (`used` may be empty: nothing is
/// remembered). Each wait is announced on `notes`, one line; with `no_wait`
/// the wait is an error instead. `host` and `port` only name the target in
/// the texts.
[[nodiscard]] std::expected<PlannedKnock, KnockError> wait_for_knock(
    const std::function<std::uint32_t(std::uint64_t)>& value_at, std::uint64_t period,
    const std::string& host, std::uint16_t port, const ValueUsed& used, bool no_wait,
    const KnockClock& clock, std::ostream& notes);

}  // namespace brimvale::knock
