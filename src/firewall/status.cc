/*
 * Derives each wanted port's status from the live table: its state, how many valid and used values
 * it holds, its banned sources and its counters. table_status drives a StatusComparison until it
 * finishes. The first step does the table-wide work once: it checks for foreign objects, counts
 * bans per port, and tallies the keyed count sets and the value sets. Each later step handles the
 * next kPortsPerShare ports and returns the whole vector after the last share. The per-port
 * results sit at the same index as the ports in want.
 */
#include "firewall/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "firewall/commands.h"
#include "firewall/layout.h"
#include "firewall/planner.h"
#include "firewall/table_check.h"

namespace brimvale::nft {

// Reached only for a value outside the four enumerators.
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

// A count set that is absent, or a port it lacks, counts as 0.
std::uint64_t count_of(const PortKeyedCounts& counts, std::string_view set, std::uint16_t port) {
  const auto found = counts.find(set);
  if (found == counts.end()) return 0;
  const auto count = found->second.find(port);
  return count == found->second.end() ? 0 : count->second;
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

// Both address families are read; a ban set that is absent or listed without elements adds
// nothing, and a key that does not split is skipped.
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

// Sums packets, not elements, per port. An element with no packet count adds 0, and a key that
// parse_port rejects is skipped.
PortKeyedCounts port_keyed_counts(const LiveTable& live) {
  PortKeyedCounts out;
  for (std::string_view counter : {counters::kLimited, counters::kBanned}) {
    const auto found = live.sets.find(std::string(counter));
    if (found == live.sets.end() || !found->second.elements) continue;
    for (const LiveElement& e : *found->second.elements) {
      const auto port = parse_port(e.key);
      if (port) out[counter][*port] += e.packets.value_or(0);
    }
  }
  return out;
}

// Counts elements per port, one for each value key that parse_value_key reads, in the valid and
// invalidated sets.
PortKeyedCounts value_counts(const LiveTable& live) {
  PortKeyedCounts out;
  for (std::string_view name : {kValidSet, kInvalidatedSet}) {
    const auto found = live.sets.find(std::string(name));
    if (found == live.sets.end() || !found->second.elements) continue;
    for (const LiveElement& e : *found->second.elements) {
      if (const auto key = parse_value_key(e.key)) ++out[name][key->port];
    }
  }
  return out;
}

PortCounters port_counters(const LiveTable& live, const WantedTable& wanted,
                           const PortKeyedCounts& keyed, std::uint16_t port) {
  // Each rule's packets of the port's chain go to the counter its declared
  // row names; the guess limit's refusals are counted by the port's
  // element of each count set.
  std::map<std::string_view, std::uint64_t> counted;
  const std::string own = port_chain_name(port);
  const auto declared = wanted.chains.find(own);
  const auto found = live.chains.find(own);
  if (declared != wanted.chains.end() && found != live.chains.end()) {
    // A live rule is matched to declared rows by its text, so a rule whose text equals several
    // rows that name counters adds its packets to each.
    for (const LiveRule& rule : found->second.rules) {
      for (const RuleRow& row : declared->second->rules) {
        if (row.text == rule.text && !row.counter.empty()) {
          counted[row.counter] += rule.packets.value_or(0);
        }
      }
    }
  }
  for (const auto& [counter, by_port] : keyed) {
    const auto count = by_port.find(port);
    if (count != by_port.end()) counted[counter] += count->second;
  }
  // operator[] gives 0 for a counter nothing added to.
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
  // Without a table, each wanted port gets a default PortStatus, with one entry per port and
  // nothing counted.
  if (!live) return std::vector<PortStatus>(wanted.want.ports.size());
  StatusComparison comparison(*live, wanted);
  // The first step always returns nullopt, because it only does the table-wide phase; the loop
  // then runs until the last share is done.
  for (;;) {
    if (auto done = comparison.step()) return std::move(*done);
  }
}

StatusComparison::StatusComparison(const LiveTable& live, const WantedTable& wanted)
    : live_(live), wanted_(wanted), out_(wanted.want.ports.size()) {}

std::optional<std::vector<PortStatus>> StatusComparison::step() {
  switch (phase_) {
    case Phase::Foreign: {
      // One foreign object anywhere keeps every port from being Protected; a port is then Closed
      // or Drifted.
      foreign_ = !foreign_objects(live_, wanted_).empty();
      // The bans by port, counted in one pass over the ban sets (when listed).
      const auto listed = [&](int version) {
        const auto found = live_.sets.find(banned_set_name(version));
        return found == live_.sets.end() || found->second.elements.has_value();
      };
      if (listed(4) && listed(6)) {
        bans_.emplace();
        for (const BannedSource& ban : banned_sources(live_)) ++(*bans_)[ban.port];
      }
      keyed_ = port_keyed_counts(live_);
      values_ = value_counts(live_);
      phase_ = Phase::Ports;
      return std::nullopt;
    }
    case Phase::Ports:
      break;
  }
  const std::vector<PortProtection>& ports = wanted_.want.ports;
  const std::size_t first = next_;
  // With zero ports, first and end are both 0, nothing is compared, and this same step returns the
  // empty vector.
  const std::size_t end = std::min(ports.size(), next_ + kPortsPerShare);
  // A share at a time: all ports at once was the longest step of an answer
  // at thousands of ports.
  const std::vector<bool> as_planned = ports_as_planned(live_, wanted_, first, end - first);
  for (; next_ < end; ++next_) {
    const PortSettings& settings = ports[next_].settings;
    const std::uint16_t port = settings.port;
    PortStatus& status = out_[next_];
    const auto chain = live_.chains.find(port_chain_name(port));
    // A port without its own chain keeps the default status, with none of its values or counters
    // filled in.
    if (chain == live_.chains.end()) continue;

    status.valid_values = count_of(values_, kValidSet, port);
    status.used_values = count_of(values_, kInvalidatedSet, port);
    if (bans_) {
      const auto found = bans_->find(port);
      status.banned_sources = found == bans_->end() ? 0 : found->second;
    }
    const PortCounters counted = port_counters(live_, wanted_, keyed_, port);
    status.knocks_accepted = counted.knocks_accepted;
    status.replays_refused = counted.replays_refused;
    status.unknocked_refused = counted.unknocked_refused;
    status.banned_attempts = counted.banned_attempts;
    status.limited_attempts = counted.limited_attempts;

    const auto& rules = chain->second.rules;
    // The closed check comes before the foreign check, so a chain holding only the closing rule
    // for the port's own action reads as Closed even when the table has foreign objects; a closing
    // rule for the other action does not.
    if (rules.size() == 1 && rules[0].text == closing_rule(action_of(settings)).text) {
      status.state = PortState::Closed;
    } else if (!foreign_ && as_planned[next_ - first]) {
      status.state = PortState::Protected;
    } else {
      status.state = PortState::Drifted;
    }
  }
  // nullopt while ports remain; the vector is moved out once, after the last share.
  if (next_ < ports.size()) return std::nullopt;
  return std::move(out_);
}

}  // namespace brimvale::nft
