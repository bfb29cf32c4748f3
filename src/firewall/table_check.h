// Whether the objects of the live table stand as the layout declares them,
// apart from set elements: what the planner compares before it writes, and
// what `status` asks of every port.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "firewall/layout.h"
#include "firewall/live_table.h"
#include "firewall/ruleset.h"

namespace brimvale::nft {

/// Whether a set or map is declared as spec declares it; the flags the
/// kernel adds by itself ("timeout", "dynamic") are left out of the
/// comparison.
[[nodiscard]] bool declared_as(const LiveSet& live, const SetSpec& spec);

/// Whether a chain is declared as spec declares it: a regular chain, or a
/// base chain of that hook, priority and policy.
[[nodiscard]] bool declared_as(const LiveChain& live, const ChainSpec& spec);

/// Whether a chain holds exactly spec's rules, in order.
[[nodiscard]] bool rules_as(const LiveChain& live, const ChainSpec& spec);

/// Whether the objects of one port of want (and the table's shared ones)
/// stand in live as the plan would leave them, apart from set elements.
[[nodiscard]] bool port_as_planned(const LiveTable& live, const Protection& want,
                                   std::uint16_t port);

/// The table want asks for, made once and found by name: what every status
/// compares the live table with while the configuration stands, instead
/// of a table made anew for each request. Holds pointers into itself, so
/// it is neither copied nor moved; share it.
struct WantedTable {
  explicit WantedTable(Protection protection);
  WantedTable(const WantedTable&) = delete;
  WantedTable& operator=(const WantedTable&) = delete;

  Protection want;
  TableSpec spec;
  std::map<std::string_view, const ChainSpec*> chains;
  std::map<std::string_view, const SetSpec*> sets;
};

/// port_as_planned for each port of want, in want's order, with the wanted
/// table made once: what status asks of every port at once.
[[nodiscard]] std::vector<bool> ports_as_planned(const LiveTable& live, const Protection& want);
/// The same against a wanted table made before.
[[nodiscard]] std::vector<bool> ports_as_planned(const LiveTable& live, const WantedTable& wanted);
/// The same for count ports of want from its first-th on (fewer past its
/// end): what the shared objects cost is paid again by each range, which
/// lets status compare the ports a share at a time.
[[nodiscard]] std::vector<bool> ports_as_planned(const LiveTable& live, const WantedTable& wanted,
                                                 std::size_t first, std::size_t count);

}  // namespace brimvale::nft
