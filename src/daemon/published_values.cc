/*
 * Finds which key published a knock value on a port at a given moment. The free key_of recomputes
 * every key's value for each period a late record may still reach. PublishedValues instead keeps a
 * per-port window of computed values. window_at rebuilds a window when the load time, the keys or
 * the timing change, then moves it to cover the lateness periods behind plus the explained periods
 * on both sides. move_to drops periods at the front and computes new ones at the back, keeping the
 * value-to-(period, key) multimap in step. key_of and explain then only look the value up there.
 */
#include "daemon/published_values.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/schedule.h"

namespace brimvale {
namespace {

// A key without a configured name is named by its 1-based position: index 1 gives "#2".
std::string key_name(const PortState& port, std::size_t key) {
  const std::vector<std::string>& names = port.config->key_names;
  return key < names.size() ? names[key] : fmt::format("#{}", key + 1);
}

// Empty when the configuration lists no fingerprint for that key.
std::string key_fingerprint_of(const PortState& port, std::size_t key) {
  const std::vector<std::string>& fingerprints = port.config->fingerprints;
  return key < fingerprints.size() ? fingerprints[key] : std::string();
}

/// How many periods before the current one may still have a value in the
/// window at this phase: the record of a knock may come late.
std::uint64_t periods_back(const Schedule& schedule, std::uint64_t phase) {
  return schedule.periods_back(phase, kRecordLatenessSecs);
}

}  // namespace

std::optional<std::string> key_of(const DaemonState& state, std::uint16_t port,
                                  std::uint32_t value, std::uint64_t now) {
  const auto protected_port = state.ports.find(port);
  if (protected_port == state.ports.end()) return std::nullopt;
  const PortState& known = protected_port->second;
  const Schedule schedule = known.config->schedule();
  const std::uint64_t period = schedule.period();
  const std::uint64_t current = now / period;
  // back is capped at current, so current - j never goes below period 0.
  const std::uint64_t back = std::min(current, periods_back(schedule, now % period));
  // Searching from the current period backward and through keys in order means the latest period
  // wins, and within one period the lowest key index wins, as in PublishedValues::key_of.
  for (std::uint64_t j = 0; j <= back; ++j) {
    for (std::size_t k = 0; k < known.keys.size(); ++k) {
      const auto made = known.keys[k].value_at((current - j) * period);
      if (made && *made == value) return key_name(known, k);
    }
  }
  return std::nullopt;
}

void PublishedValues::move_to(Window& window, const std::vector<KnockKey>& keys,
                              std::uint64_t first, std::uint64_t last) {
  // When values is empty this wraps, but the empty test below is checked first and restarts the
  // window.
  const std::uint64_t had_last = window.first + window.values.size() - 1;
  // A clock set back, or a jump past the whole window: start anew.
  if (window.values.empty() || last < had_last || first > had_last + 1) {
    window.values.clear();
    window.where.clear();
    window.first = first;
  }
  while (!window.values.empty() && window.first < first) {
    // Only the entry of the dropped period is erased for each value, since the same value may also
    // stand for another period or key still in the window.
    for (std::uint32_t value : window.values.front()) {
      const auto [begin, end] = window.where.equal_range(value);
      const auto at = std::find_if(begin, end, [&](const auto& entry) {
        return entry.second.period_number == window.first;
      });
      if (at != end) window.where.erase(at);
    }
    window.values.pop_front();
    ++window.first;
  }
  if (window.values.empty()) window.first = first;
  // Only periods past the held end are computed, so each period's values are made once for as long
  // as it stays in the window.
  for (std::uint64_t p = window.first + window.values.size(); p <= last; ++p) {
    std::vector<std::uint32_t>& made = window.values.emplace_back();
    made.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto value = keys[k].value_at(p * window.period);
      // Not known (OpenSSL out of memory): a record of it is ignored.
      if (!value) continue;
      made.push_back(*value);
      window.where.emplace(*value, Where{p, k});
    }
  }
}

PublishedValues::Window* PublishedValues::window_at(const DaemonState& state, std::uint16_t port,
                                                    std::uint64_t now) {
  const auto protected_port = state.ports.find(port);
  // A port that is no longer protected loses its kept window.
  if (protected_port == state.ports.end()) {
    windows_.erase(port);
    return nullptr;
  }
  const PortState& known = protected_port->second;
  const std::vector<KnockKey>& keys = known.keys;
  const Schedule schedule = known.config->schedule();
  const std::uint64_t period = schedule.period();
  const std::uint64_t tolerance = schedule.tolerance();
  Window& window = windows_[port];
  // The keys are compared by the address of their vector's data, so keys held in a different
  // buffer count as a change, as does any change of count or timing.
  if (window.loaded_at != state.loaded_at || window.keys != keys.data() ||
      window.key_count != keys.size() || window.period != period ||
      window.tolerance != tolerance) {
    window = Window{.loaded_at = state.loaded_at,
                    .keys = keys.data(),
                    .key_count = keys.size(),
                    .period = period,
                    .tolerance = tolerance,
                    .first = 0,
                    .values = {},
                    .where = {}};
  }
  // The window holds every period that any phase of the current one may
  // need, and the explained ones each side; the phase itself then decides.
  const std::uint64_t current = now / period;
  const std::uint64_t explained = schedule.explained_periods();
  // For example, with explained 2 and periods_back(schedule, 0) 1, at period 100 the window spans
  // 98..102; near period 0 the start clamps at 0.
  const std::uint64_t back = std::max(periods_back(schedule, 0), explained);
  move_to(window, keys, current - std::min(current, back), current + explained);
  return &window;
}

std::optional<std::string> PublishedValues::key_of(const DaemonState& state, std::uint16_t port,
                                                   std::uint32_t value, std::uint64_t now) {
  const Window* window = window_at(state, port, now);
  if (window == nullptr) return std::nullopt;
  // Cannot throw: window_at returns non-null only for a port found in state.ports.
  const PortState& known = state.ports.at(port);
  const std::uint64_t current = now / window->period;
  const std::uint64_t back =
      std::min(current, periods_back(known.config->schedule(), now % window->period));
  // The latest period wins; within one, the first key.
  std::optional<Where> best;
  const auto [begin, end] = window->where.equal_range(value);
  for (auto at = begin; at != end; ++at) {
    const Where& where = at->second;
    // Only periods current - back..current are accepted. With current 100 and back 1, a value of
    // period 99 or 100 matches, while one of period 101 or 98 is skipped.
    if (where.period_number > current || where.period_number + back < current) continue;
    if (!best || where.period_number > best->period_number ||
        (where.period_number == best->period_number && where.key < best->key)) {
      best = where;
    }
  }
  if (!best) return std::nullopt;
  return key_name(known, best->key);
}

RefusedValue PublishedValues::explain(const DaemonState& state, std::uint16_t port,
                                      std::uint32_t value, std::uint64_t now) {
  const RefusedValue kUsed{.kind = RefusedValue::Kind::Used, .key = {}, .seconds = 0};
  const Window* window = window_at(state, port, now);
  if (window == nullptr) return RefusedValue{};
  const PortState& known = state.ports.at(port);
  const Schedule schedule = known.config->schedule();
  const std::uint64_t period = window->period;
  const std::uint64_t current = now / period;
  const auto used = known.used.find(value);
  // used maps a value to its expiry; only an entry still unexpired at now makes the value Used.
  if (used != known.used.end() && used->second > now) return kUsed;
  // A value the kernel holds now, refused all the same, was used: by a
  // knock whose record the daemon never saw. The record comes at once, so
  // no lateness here: a value that expired a moment ago is one from a clock
  // that is behind.
  const std::uint64_t back = std::min(current, schedule.periods_back(now % period, 0));
  std::optional<Where> nearest;
  // The absolute distance in periods between a value's period and the current one.
  auto distance = [&](const Where& where) {
    return where.period_number > current ? where.period_number - current
                                         : current - where.period_number;
  };
  const auto [begin, end] = window->where.equal_range(value);
  for (auto at = begin; at != end; ++at) {
    const Where& where = at->second;
    // The current period always passes this test, so any nearest kept below lies at least one
    // period away.
    if (where.period_number <= current && where.period_number + back >= current) {
      return kUsed;
    }
    // Ties in distance go to the lower key index.
    if (!nearest || distance(where) < distance(*nearest) ||
        (distance(where) == distance(*nearest) && where.key < nearest->key)) {
      nearest = where;
    }
  }
  if (!nearest) {
    // Nothing matched: seconds tells how far each way was searched, e.g. 2 explained periods of 30
    // s give 60.
    return RefusedValue{.kind = RefusedValue::Kind::None,
                        .key = {},
                        .seconds = schedule.explained_periods() * period};
  }
  // E.g. a nearest value of period 102 at current 100 with a 30 s period gives Ahead, 60 seconds.
  return RefusedValue{.kind = nearest->period_number > current ? RefusedValue::Kind::Ahead
                                                               : RefusedValue::Kind::Behind,
                      .key = key_name(known, nearest->key),
                      .seconds = distance(*nearest) * period,
                      .fingerprint = key_fingerprint_of(known, nearest->key)};
}

}  // namespace brimvale
