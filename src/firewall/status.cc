#include "firewall/status.h"

#include <algorithm>
#include <string>
#include <vector>

#include "firewall/planner.h"

namespace brimvale::nft {

std::string_view state_word(PortState state) {
  switch (state) {
    case PortState::Protected:
      return "protected";
    case PortState::Closed:
      return "closed";
    case PortState::Missing:
      return "missing";
    case PortState::Drifted:
      return "drifted";
  }
  return "drifted";
}

PortStatus port_status(const std::optional<LiveTable>& live, const PortProtection& want) {
  PortStatus status;
  if (!live) return status;
  const auto chain = live->chains.find(port_chain_name(want.port));
  if (chain == live->chains.end()) return status;

  const auto count_elements = [&](const std::string& set) -> std::uint64_t {
    const auto found = live->sets.find(set);
    return found == live->sets.end() ? 0 : found->second.elements.size();
  };
  status.valid_values = count_elements(valid_set_name(want.port));
  status.used_values = count_elements(invalidated_set_name(want.port));
  status.banned_sources =
      count_elements(banned_set_name(want.port, 4)) + count_elements(banned_set_name(want.port, 6));

  std::vector<std::string> signatures;
  const auto& rules = chain->second.rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const LiveRule& rule = rules[i];
    signatures.push_back(rule.signature);
    const std::uint64_t packets = rule.packets.value_or(0);
    const std::string_view sig = rule.signature;
    if (sig.starts_with("valid ")) status.knocks_accepted += packets;
    if (sig.starts_with("used ")) status.replays_refused += packets;
    if (sig.starts_with("banned")) status.banned_attempts += packets;
    if (i + 1 == rules.size() && (sig.starts_with("drop") || sig.starts_with("reject"))) {
      status.unknocked_refused += packets;
    }
  }

  if (signatures == std::vector<std::string>{closing_rule_signature(want.action)}) {
    status.state = PortState::Closed;
    return status;
  }
  // Protected when committing the configuration would change nothing but
  // the valid values' times.
  PortProtection probe = want;
  probe.valid.clear();
  probe.used.clear();
  const Plan plan = plan_protection(live, Protection{{probe}, {}});
  status.state = plan.changes ? PortState::Drifted : PortState::Protected;
  return status;
}

}  // namespace brimvale::nft
