// The planner: from the table as the kernel holds it and the protection the
// daemon wants, the one command text that brings the first to the second.
//
// A pure function: it reads nothing and runs nothing, so every decision can
// be checked by a table of (live table, wanted protection) -> text. The text
// goes to the kernel in one libnftables call, which commits it as one
// transaction: all of it takes effect or none, and no packet ever sees a
// state in between.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firewall/live_table.h"
#include "firewall/ruleset.h"

namespace brimvale::nft {

/// How large the guess limit's address sets may grow; when one is full the
/// rules still refuse, they only stop remembering new sources.
inline constexpr std::uint64_t kAddressSetSize = 65536;
/// How long a source's attempt rate is remembered after its last attempt.
inline constexpr std::uint64_t kGuessRateMemory = 60;

struct Plan {
  /// The command text, one command per line; never empty (the table and
  /// the base chain are always named, which changes nothing when they exist).
  std::string commands;
  /// Rules of others in the base chain, which the plan leaves alone.
  std::vector<std::string> foreign_rules;
  /// Whether the live table differs from the wanted one at all: false when
  /// committing the plan would only refresh the valid values' times.
  bool changes = true;
};

/// Plans `want` against `live` (nullopt: the table does not exist):
/// - a set whose declaration matches keeps its elements; one that differs
///   is replaced, and the used values (and banned sources) it held move into
///   the new set with their remaining time, capped at the new timeout;
/// - every valid set ends up holding exactly the wanted valid values;
/// - a port chain is rewritten only when its rules differ or a set it uses
///   is replaced; a jump rule is added only where none exists;
/// - a retired port loses its jump rules (all of them), chain and sets, or
///   keeps a chain that refuses everything;
/// - everything else in the table (closed chains of earlier runs, rules of
///   others) is left alone.
[[nodiscard]] Plan plan_protection(const std::optional<LiveTable>& live, const Protection& want);

/// The used values that the invalidated sets of `ports` hold, with the time
/// they have left; for keeping them across a restart.
[[nodiscard]] std::vector<HeldValue> held_values(const LiveTable& live,
                                                 const std::vector<std::uint16_t>& ports);

}  // namespace brimvale::nft
