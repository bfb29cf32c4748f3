#include "firewall/status.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "firewall/layout.h"
#include "firewall/planner.h"
#include "firewall/table_check.h"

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

namespace {

std::uint64_t element_count(const LiveTable& live, const std::string& set) {
  const auto found = live.sets.find(set);
  if (found == live.sets.end() || !found->second.elements) return 0;
  return found->second.elements->size();
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::string>> split_source_key(std::string_view key) {
  constexpr std::string_view kJoin = " . ";
  const std::size_t join = key.find(kJoin);
  if (join == std::string_view::npos || join == 0 || join > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : key.substr(0, join)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(port), std::string(key.substr(join + kJoin.size()))};
}

std::vector<BannedSource> banned_sources(const LiveTable& live) {
  std::vector<BannedSource> out;
  for (int version : {4, 6}) {
    const auto found = live.sets.find(banned_set_name(version));
    if (found == live.sets.end() || !found->second.elements) continue;
    for (const LiveElement& e : *found->second.elements) {
      auto split = split_source_key(e.key);
      if (!split) continue;
      out.push_back(BannedSource{split->first, std::move(split->second), e.expires});
    }
  }
  return out;
}

PortCounters port_counters(const LiveTable& live, const WantedTable& wanted,
                           std::uint16_t port) {
  // Each rule's packets go to the counter its declared row names, in each
  // of the port's chains.
  std::map<std::string_view, std::uint64_t> counted;
  for (const std::string& own :
       {port_chain_name(port), guess_chain_name(port), untracked_chain_name(port)}) {
    const auto declared = wanted.chains.find(own);
    const auto found = live.chains.find(own);
    if (declared == wanted.chains.end() || found == live.chains.end()) continue;
    for (const LiveRule& rule : found->second.rules) {
      for (const RuleRow& row : declared->second->rules) {
        if (row.text == rule.text && !row.counter.empty()) {
          counted[row.counter] += rule.packets.value_or(0);
        }
      }
    }
  }
  return PortCounters{.knocks_accepted = counted[counters::kAccepted],
                      .replays_refused = counted[counters::kReplays],
                      .unknocked_refused = counted[counters::kUnknocked],
                      .banned_attempts = counted[counters::kBanned],
                      .limited_attempts = counted[counters::kLimited]};
}

std::vector<PortStatus> table_status(const std::optional<LiveTable>& live,
                                     const Protection& want) {
  return table_status(live, WantedTable(want));
}

std::vector<PortStatus> table_status(const std::optional<LiveTable>& live,
                                     const WantedTable& wanted) {
  const Protection& want = wanted.want;
  std::vector<PortStatus> out(want.ports.size());
  if (!live) return out;
  const bool foreign = !foreign_objects(*live, wanted).empty();
  const std::vector<bool> as_planned = ports_as_planned(*live, wanted);
  // The bans by port, counted in one pass over the ban sets (when listed).
  std::optional<std::map<std::uint16_t, std::uint64_t>> bans;
  const auto listed = [&](int version) {
    const auto found = live->sets.find(banned_set_name(version));
    return found == live->sets.end() || found->second.elements.has_value();
  };
  if (listed(4) && listed(6)) {
    bans.emplace();
    for (const BannedSource& ban : banned_sources(*live)) ++(*bans)[ban.port];
  }

  for (std::size_t i = 0; i < want.ports.size(); ++i) {
    const PortSettings& settings = want.ports[i].settings;
    const std::uint16_t port = settings.port;
    PortStatus& status = out[i];
    const auto chain = live->chains.find(port_chain_name(port));
    if (chain == live->chains.end()) continue;

    status.valid_values = element_count(*live, valid_set_name(port));
    status.used_values = element_count(*live, invalidated_set_name(port));
    if (bans) {
      const auto found = bans->find(port);
      status.banned_sources = found == bans->end() ? 0 : found->second;
    }
    const PortCounters counted = port_counters(*live, wanted, port);
    status.knocks_accepted = counted.knocks_accepted;
    status.replays_refused = counted.replays_refused;
    status.unknocked_refused = counted.unknocked_refused;
    status.banned_attempts = counted.banned_attempts;
    status.limited_attempts = counted.limited_attempts;

    const auto& rules = chain->second.rules;
    if (rules.size() == 1 && rules[0].text == closing_rule(action_of(settings)).text) {
      status.state = PortState::Closed;
    } else if (!foreign && as_planned[i]) {
      status.state = PortState::Protected;
    } else {
      status.state = PortState::Drifted;
    }
  }
  return out;
}

}  // namespace brimvale::nft
