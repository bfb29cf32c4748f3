// When a port's knock values are valid: a value for every period of
// `period` seconds, which the kernel accepts from the period's start until
// `tolerance` seconds after its end, and holds as used for the sets'
// timeout. Daemon, configuration and firewall all reckon with these times:
// here alone are they worked out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale {

class Schedule {
 public:
  /// period must be at least 1 for everything but values_at_once, which
  /// validation calls on settings it has not checked yet.
  Schedule(std::uint64_t period, std::uint64_t tolerance);

  std::uint64_t period() const { return period_; }
  std::uint64_t tolerance() const { return tolerance_; }

  /// One period whose value is valid at a moment: a time within it (the
  /// moment moved back by whole periods), which its value is made for, and
  /// the seconds the value has left.
  struct ValidPeriod {
    std::uint64_t at = 0;
    std::uint64_t remaining = 0;
    friend bool operator==(const ValidPeriod&, const ValidPeriod&) = default;
  };

  /// The periods whose values are valid at now, the current one first, then
  /// each earlier one whose tolerance has not run out (none before the
  /// epoch): at most tolerance / period + 2 of them.
  std::vector<ValidPeriod> valid_at(std::uint64_t now) const;

  /// The seconds the value of the period that holds now has left.
  std::uint64_t current_remaining(std::uint64_t now) const;

  /// The publication window at now: it changes exactly when a new period
  /// begins. Unsigned wrap-around is intended: a window "before" the epoch
  /// still differs from its neighbours.
  std::uint64_t publication_window(std::uint64_t now) const;

  /// The declared timeout of the value sets, and so how long the kernel
  /// holds a value used at a knock from the knock on.
  std::uint64_t set_timeout() const;

  /// The declared size of the value sets for `keys` keys.
  std::uint64_t set_size(std::size_t keys) const;

  /// The most values `keys` keys have valid at once (keys times the most
  /// periods valid_at gives). 0 for a period of 0; saturates rather than
  /// overflow on settings out of range.
  std::uint64_t values_at_once(std::size_t keys) const;

  /// How many periods before the current one may still have a value that
  /// was valid at most `lateness` seconds before a moment of the given
  /// phase (seconds into the current period).
  std::uint64_t periods_back(std::uint64_t phase, std::uint64_t lateness) const;

  /// How many periods each side of the current one a refused value is
  /// looked for in, to tell a client's clock that is off from a wrong key:
  /// ten periods, or as many as make an hour where that is fewer (at least
  /// one).
  std::uint64_t explained_periods() const;

 private:
  std::uint64_t period_;
  std::uint64_t tolerance_;
};

}  // namespace brimvale
