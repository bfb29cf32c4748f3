#include "protocol/schedule.h"

#include <algorithm>
#include <limits>

namespace brimvale {

Schedule::Schedule(std::uint64_t period, std::uint64_t tolerance)
    : period_(period), tolerance_(tolerance) {}

std::vector<Schedule::ValidPeriod> Schedule::valid_at(std::uint64_t now) const {
  std::vector<ValidPeriod> periods;
  const std::uint64_t phase = now % period_;
  // The value of the period that began j periods before the current one
  // expires `tolerance` seconds after that period ended.
  for (std::uint64_t j = 0;; ++j) {
    const std::uint64_t elapsed = phase + j * period_;
    if (elapsed >= period_ + tolerance_) break;
    if (j > 0 && now - phase < j * period_) break;  // no periods before the epoch
    periods.push_back(ValidPeriod{.at = now - j * period_,
                                  .remaining = period_ + tolerance_ - elapsed});
  }
  return periods;
}

std::uint64_t Schedule::current_remaining(std::uint64_t now) const {
  return period_ + tolerance_ - now % period_;
}

std::uint64_t Schedule::publication_window(std::uint64_t now) const {
  return now - now % period_ - tolerance_;
}

std::uint64_t Schedule::set_timeout() const { return period_ + 2 * tolerance_; }

std::uint64_t Schedule::set_size(std::size_t keys) const {
  return keys * (tolerance_ / period_ + 8);
}

std::uint64_t Schedule::values_at_once(std::size_t keys) const {
  if (period_ == 0) return 0;
  using u128 = unsigned __int128;
  const u128 values = u128{keys} * (u128{tolerance_ / period_} + 2);
  return values > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(values);
}

std::uint64_t Schedule::periods_back(std::uint64_t phase, std::uint64_t lateness) const {
  // The period j back ended phase + (j - 1) * period seconds ago, and its
  // value was valid `tolerance` seconds longer.
  return (period_ + tolerance_ + lateness - phase - 1) / period_;
}

std::uint64_t Schedule::explained_periods() const {
  constexpr std::uint64_t kMostPeriods = 10;
  constexpr std::uint64_t kHour = 3600;
  return std::min(kMostPeriods, (kHour + period_ - 1) / period_);
}

}  // namespace brimvale
