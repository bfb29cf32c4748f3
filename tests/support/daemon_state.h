// The daemon's state as the core tests set it up and read it back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/resolved.h"
#include "daemon/state.h"

namespace brimvale::testing {

/// A state running config (as parsed and resolved), before its first apply.
inline DaemonState state_of(const Config& config, std::string config_path = {}) {
  return DaemonState{.config_path = std::move(config_path),
                     .state_file = {},
                     .config = config,
                     .resolved = resolve(config),
                     .ports = {},
                     .loaded_at = {},
                     .records_unavailable = {}};
}

/// Each protected port's publication window, as its last tick recorded it.
inline std::map<std::uint16_t, std::uint64_t> windows_of(
    const std::map<std::uint16_t, PortState>& ports) {
  std::map<std::uint16_t, std::uint64_t> windows;
  for (const auto& [port, facts] : ports) windows[port] = facts.published;
  return windows;
}

/// When each protected port's counters started, for those noted.
inline std::map<std::uint16_t, std::uint64_t> counting_since_of(const DaemonState& state) {
  std::map<std::uint16_t, std::uint64_t> since;
  for (const auto& [port, facts] : state.ports) {
    if (facts.counting_since) since[port] = *facts.counting_since;
  }
  return since;
}

/// A value of each key of port at time t, in key order.
inline std::vector<std::uint32_t> values_of(const DaemonState& state, std::uint16_t port,
                                            std::uint64_t t) {
  std::vector<std::uint32_t> values;
  for (const KnockKey& key : state.ports.at(port).keys) values.push_back(key.value_at(t).value());
  return values;
}

}  // namespace brimvale::testing
