// The daemon's table as the kernel holds it, read straight from nftables'
// netlink interface (libnftnl): the table's chains with their rules and
// counters, its sets' declarations, and the elements of the sets asked
// for, each a dump of its own. The cost follows what the table holds, never
// the rest of the ruleset, and no library keeps a copy of it afterwards.
//
// Each rule is read back into nft's own words, as `nft list` writes it and
// in the form in which the firewall declares its rules, so that a rule is
// recognised by comparing two texts; what the reader does not know becomes
// a text no declared rule has.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/live_table.h"

namespace brimvale::nft {

/// Reads table table_name (family inet) from the kernel: its chains and
/// rules, its sets without their elements except those of the sets named
/// in elements (maps and sets of single values or concatenations, not
/// interval sets), and its objects. nullopt when there is no such table.
/// Needs CAP_NET_ADMIN. Fails with an Nftables error naming what could not
/// be read.
[[nodiscard]] std::expected<std::optional<LiveTable>, Error> read_live_table(
    std::string_view table_name, std::span<const std::string> elements);

}  // namespace brimvale::nft
