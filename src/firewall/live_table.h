// The daemon's table as the kernel holds it, read from nft's JSON listing.
//
// Each rule is read back into nft's own words (rule_text), the form in
// which layout.h declares the daemon's rules, so that a rule is recognised
// by comparing two texts; what the reader does not know becomes a text no
// declared rule has.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/live_table.h"
#include "firewall/ruleset.h"
#include "firewall/runner.h"

namespace brimvale::nft {

/// Reads the JSON of a listing ("list table", "list ruleset", "list set
/// ..."), keeping only what belongs to the daemon's table (kTable).
/// nullopt when the listing holds nothing of that table. With elements
/// LeftOut (a terse listing) no set's elements are known; otherwise a set
/// listed without any holds none. Nftables errors name what could not be
/// read.
[[nodiscard]] std::expected<std::optional<LiveTable>, Error> parse_live_table(
    std::string_view json, Elements elements = Elements::Listed);

/// The used values that the invalidated sets of `ports` hold, with the time
/// they have left; for keeping them across a restart. Sets listed without
/// their elements give none.
[[nodiscard]] std::vector<HeldValue> held_values(const LiveTable& live,
                                                 const std::vector<std::uint16_t>& ports);

}  // namespace brimvale::nft
