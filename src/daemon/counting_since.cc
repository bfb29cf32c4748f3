#include "daemon/counting_since.h"

#include <map>

namespace brimvale {

void note_counters_restart(DaemonState& state, const Config* before, std::uint64_t now) {
  std::map<std::uint16_t, std::uint64_t> since;
  for (std::uint16_t port : state.config.port_numbers()) {
    const auto known = state.counting_since.find(port);
    // Equal effective settings give equal rules and sets: the planner
    // leaves the port's chain, and its counters, as they are.
    const bool kept = before != nullptr && before->ports.contains(port) &&
                      known != state.counting_since.end() &&
                      before->port_settings(port) == state.config.port_settings(port);
    since[port] = kept ? known->second : now;
  }
  state.counting_since = std::move(since);
}

}  // namespace brimvale
