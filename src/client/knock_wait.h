// Choosing the value to knock with, and waiting for a period in which there
// is one: the current period's value may be 0 (a SYN cannot carry it) or
// already spent by an earlier connection of this user.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "client/knock_value.h"

namespace brimvale::knock {

/// The wall clock and the sleep the wait uses; tests pass their own.
struct KnockClock {
  /// Seconds since the Unix epoch; a Clock error before it.
  std::function<std::expected<std::uint64_t, Error>()> now;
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
/// the texts. The clock's and value_at's errors end it.
[[nodiscard]] std::expected<PlannedKnock, Error> wait_for_knock(
    const KnockValueAt& value_at, std::uint64_t period,
    const std::string& host, std::uint16_t port, const ValueUsed& used, bool no_wait,
    const KnockClock& clock, std::ostream& notes);

}  // namespace brimvale::knock
