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

/// The value to send now, and the period it belongs to.
struct PlannedKnock {
  std::uint32_t value = 0;
  /// The end of the value's period (the start of the next), Unix seconds.
  std::uint64_t period_end = 0;
  /// The period's length in seconds.
  std::uint64_t period = 0;
  /// Seconds slept for a later period because the current one's value was
  /// 0 or spent, and how many periods later it is; 0: the value is the
  /// current period's.
  std::uint64_t waited_secs = 0;
  std::uint64_t periods_later = 0;

  /// The period's number: its start divided by its length.
  std::uint64_t counter() const { return period == 0 ? 0 : period_end / period - 1; }
};

/// The line `connect -v` writes before it connects: which value goes out
/// for which period, and whether the period is the one that was current or
/// a later one it waited for. Never a PSK. Such as
///   brimvale-knock: sending knock value 1030 for period 30 (unix time 900
///   to 929, 30 s): the current period
/// (one line, here wrapped), or, after a wait, "...: the next period,
/// after waiting 17 s" ("2 periods later, after waiting 47 s").
std::string describe_knock(const PlannedKnock& knock);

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
