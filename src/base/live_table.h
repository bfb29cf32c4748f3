// The daemon's table as the kernel holds it, in nft's words: what the
// readers below the firewall (the netlink reads) and the firewall's own
// listing reader both fill, and what the planner and `status` compare with
// the declared layout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::nft {

/// One element of a set or map: its key in nft's words ("1111",
/// "10.0.0.0/8", "22 . 192.0.2.1"), a map's data ("jump port_22"), the
/// whole seconds until it expires (none without a timeout), and the packets
/// its counter counted (none without one).
struct LiveElement {
  std::string key;
  std::string data;
  std::optional<std::uint64_t> expires;
  std::optional<std::uint64_t> packets;
  friend bool operator==(const LiveElement&, const LiveElement&) = default;
};

struct LiveSet {
  std::uint64_t handle = 0;
  bool map = false;
  std::string type;      ///< "integer" for typeof tcp sequence; "a . b" for a concatenation
  std::string map_type;  ///< a map's data type
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> gc_interval;
  std::vector<std::string> flags;
  /// None when the listing left the elements out.
  std::optional<std::vector<LiveElement>> elements;
};

struct LiveRule {
  std::uint64_t handle = 0;
  /// The rule in nft's words, counters as a bare "counter".
  std::string text;
  /// The packets its counters counted; none without a counter.
  std::optional<std::uint64_t> packets;
};

struct LiveChain {
  std::uint64_t handle = 0;
  /// A base chain's declaration; all empty for a regular chain.
  std::string type;
  std::string hook;
  std::optional<std::int64_t> priority;
  std::string policy;
  std::vector<LiveRule> rules;
  bool base() const { return !hook.empty(); }
};

/// Something else the table holds (a counter, quota or flowtable object):
/// its kind, name and handle.
struct LiveObject {
  std::string kind;
  std::string name;
  std::uint64_t handle = 0;
};

struct LiveTable {
  std::map<std::string, LiveSet> sets;
  std::map<std::string, LiveChain> chains;
  std::vector<LiveObject> objects;
};

}  // namespace brimvale::nft
