#include "daemon/counting_since.h"

namespace brimvale {

void note_counters_restart(DaemonState& state, const ResolvedConfig* before, std::uint64_t now) {
  for (auto& [port, port_state] : state.ports) {
    const ResolvedPort* was = before == nullptr ? nullptr : before->find(port);
    // Equal effective settings give equal rules and sets: the planner
    // leaves the port's chain, and its counters, as they are.
    const bool kept = was != nullptr && port_state.counting_since.has_value() &&
                      was->settings == port_state.config->settings;
    if (!kept) port_state.counting_since = now;
  }
}

}  // namespace brimvale
