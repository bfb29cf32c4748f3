#include "daemon/published_values.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/schedule.h"

namespace brimvale {
namespace {

std::string key_name(const PortState& port, std::size_t key) {
  const std::vector<std::string>& names = port.config->key_names;
  return key < names.size() ? names[key] : fmt::format("#{}", key + 1);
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
  const std::uint64_t back = std::min(current, periods_back(schedule, now % period));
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
  const std::uint64_t had_last = window.first + window.values.size() - 1;
  // A clock set back, or a jump past the whole window: start anew.
  if (window.values.empty() || last < had_last || first > had_last + 1) {
    window.values.clear();
    window.where.clear();
    window.first = first;
  }
  while (!window.values.empty() && window.first < first) {
    for (std::uint32_t value : window.values.front()) {
      const auto at = window.where.find(value);
      if (at != window.where.end() && at->second.period_number == window.first) {
        window.where.erase(at);
      }
    }
    window.values.pop_front();
    ++window.first;
  }
  if (window.values.empty()) window.first = first;
  for (std::uint64_t p = window.first + window.values.size(); p <= last; ++p) {
    std::vector<std::uint32_t>& made = window.values.emplace_back();
    made.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto value = keys[k].value_at(p * window.period);
      // Not known (OpenSSL out of memory): a record of it is ignored.
      if (!value) continue;
      made.push_back(*value);
      // The latest period wins; within one, the first key.
      auto [at, added] = window.where.try_emplace(*value, Where{p, k});
      if (!added && at->second.period_number != p) at->second = Where{p, k};
    }
  }
}

std::optional<std::string> PublishedValues::key_of(const DaemonState& state, std::uint16_t port,
                                                   std::uint32_t value, std::uint64_t now) {
  const auto protected_port = state.ports.find(port);
  if (protected_port == state.ports.end()) {
    windows_.erase(port);
    return std::nullopt;
  }
  const PortState& known = protected_port->second;
  const std::vector<KnockKey>& keys = known.keys;
  const Schedule schedule = known.config->schedule();
  const std::uint64_t period = schedule.period();
  const std::uint64_t tolerance = schedule.tolerance();
  Window& window = windows_[port];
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
  // need; the phase itself then decides.
  const std::uint64_t current = now / period;
  move_to(window, keys, current - std::min(current, periods_back(schedule, 0)),
          current);
  const auto at = window.where.find(value);
  if (at == window.where.end()) return std::nullopt;
  const std::uint64_t back = std::min(current, periods_back(schedule, now % period));
  if (at->second.period_number + back < current) return std::nullopt;
  return key_name(known, at->second.key);
}

}  // namespace brimvale
