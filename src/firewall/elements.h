// The arithmetic of set elements that a plan carries or compares: used
// values and bans moved into a replacement set, and the valid values the
// kernel holds against those the daemon published.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firewall/live_table.h"
#include "firewall/ruleset.h"

namespace brimvale::nft {

/// Elements by key, each with the seconds it has left.
using TimedKeys = std::map<std::string, std::uint64_t>;

/// Adds key to into; of a key that comes twice, the longest remaining time
/// wins.
void merge(TimedKeys& into, const std::string& key, std::uint64_t timeout);

/// Elements to add to a set: times are capped at cap, those with none left
/// are left out, and no more than size are kept (those with the most time
/// left).
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> fit_elements(
    const TimedKeys& by_key, std::uint64_t cap, std::optional<std::uint64_t> size);

/// Whether a valid set's elements are the wanted values, each with about
/// its wanted time left: a value another process added or removed, or one
/// whose timeout it changed, makes them differ. Two seconds less is the
/// clocks' rounding. Up to `longer` seconds more is the time the daemon's
/// own change took between reading the clock and committing (seconds for
/// thousands of ports); a value held that much longer than its period
/// allows is still refused as used when it comes again, since its used
/// copy is held for the tolerance beyond that. An element about to go is
/// the value of a period that has just ended, and a wanted value about to
/// go may have gone.
[[nodiscard]] bool holds_exactly(const std::vector<LiveElement>& live,
                                 const std::vector<TimedValue>& wanted, std::uint64_t longer);

}  // namespace brimvale::nft
