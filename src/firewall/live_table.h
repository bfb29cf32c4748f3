// The daemon's table as the kernel holds it, read from one JSON listing.
//
// Rules are read into short signatures ("used 22 drop", "jump 22") that say
// what a rule of ours does, so that the planner can compare the live chain
// with the wanted one without parsing nft syntax; a rule that is not one of
// ours keeps its JSON as its signature.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/ruleset.h"

namespace brimvale::nft {

/// One element of a set: its key as nft writes it, and the whole seconds
/// until it expires (none when it has no timeout).
struct LiveElement {
  std::string key;
  std::optional<std::uint64_t> expires;
  friend bool operator==(const LiveElement&, const LiveElement&) = default;
};

struct LiveSet {
  std::string type;  ///< "integer" for a typeof tcp sequence set
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> gc_interval;
  std::vector<std::string> flags;
  std::vector<LiveElement> elements;
};

struct LiveRule {
  std::uint64_t handle = 0;
  /// What the rule does, as rule_signature names it, or "other: {json}".
  std::string signature;
  /// The packets its counter counted; none without a counter.
  std::optional<std::uint64_t> packets;
};

struct LiveChain {
  bool base = false;
  std::vector<LiveRule> rules;
};

struct LiveTable {
  std::map<std::string, LiveSet> sets;
  std::map<std::string, LiveChain> chains;
};

/// Reads the JSON of "list table inet brimvale". Nftables errors name what
/// could not be read.
[[nodiscard]] std::expected<LiveTable, Error> parse_live_table(std::string_view json);

/// The signatures of the rules the firewall writes:
///   "jump {port}"                       tcp dport {port} jump port_{port}
///   "established"                       ct state established accept
///   "used {port} {action}"              tcp sequence @invalidated_seq_{port} {action}
///   "valid {port}"                      tcp sequence @valid_seq_{port} add @invalidated_seq_{port} ... accept
///   "banned{4|6} {port} {action}"       (ip saddr | ip6 saddr & /64) @banned{4|6}_{port} {action}
///   "guess{4|6} {port} {rate} {burst}"  update @guess.. { .. limit rate over ..} add @banned.. { .. }
///   "{action}"                          a bare drop or reject
/// A counter in a rule adds " counted" to its signature.
std::string jump_signature(std::uint16_t port);
std::vector<std::string> port_rule_signatures(std::uint16_t port, Action action,
                                              const GuessLimit& guess);
std::string closing_rule_signature(Action action);

}  // namespace brimvale::nft
