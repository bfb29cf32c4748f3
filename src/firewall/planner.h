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
#include "firewall/table_check.h"

namespace brimvale::nft {

struct Plan {
  /// The command text, one command per line; empty only when the plan
  /// needs elements first (below).
  std::string commands;
  /// What the table held that the daemon did not put there and the plan
  /// removes, each in the listing's words.
  std::vector<std::string> removed;
  /// Sets whose elements the plan must carry into a replacement, or
  /// compare (the valid sets that stay), but that the listing left out:
  /// list them and plan again.
  std::vector<std::string> needs_elements;
  /// Whether the live table differs from the wanted one at all: false when
  /// committing the plan would only set the valid values anew.
  bool changes = true;
};

/// What a plan does with a kept valid set that holds the wanted values
/// already (each with about its wanted time left).
enum class KeptValues {
  /// Sets them anew, so that every value has its exact time: a change of
  /// the configuration carries every port's values.
  SetAnew,
  /// Leaves them as they are: a repair changes only what differs, so that
  /// the repair of one deleted chain or element of a map is that one
  /// addition.
  Leave,
};

/// Plans `want` against `live` (nullopt: the table does not exist). The
/// table ends exactly as layout.h declares it:
/// - a set or map whose declaration matches keeps its elements; one that
///   differs is replaced, and the used values (and banned sources) it held
///   move into the new one with their remaining time, capped at the new
///   timeout and the set's size; the used values want gives are added to
///   the invalidated sets that lack them (a kept set's own stay as they are);
/// - every valid set holds exactly the wanted valid values, set anew: a kept
///   one that held another value, lacked one, or held one with two seconds
///   less left than wanted, or more than the port's tolerance (at least a
///   second) more, is a change; the
///   exempt sets and the map hold exactly their wanted elements;
/// - a chain whose rules differ is rewritten, a missing one added; what
///   stands as wanted is left as it is;
/// - the objects of a port no longer protected (and those of an earlier
///   layout of the table) go, or the port's chain stays closed;
/// - anything else (a rule of another program in one of the daemon's
///   chains, an element of the map) is removed; a chain, set or object of
///   another program, or a base chain declared otherwise, makes the plan
///   build the whole table anew in the same transaction, used values and
///   bans carried.
[[nodiscard]] Plan plan_protection(const std::optional<LiveTable>& live, const Protection& want,
                                   KeptValues kept = KeptValues::SetAnew);

/// What plan_protection(live, wanted.want) would remove as another
/// program's (its Plan::removed), against a wanted table made before: what
/// status asks at every request, without planning the rest.
[[nodiscard]] std::vector<std::string> foreign_objects(const LiveTable& live,
                                                       const WantedTable& wanted);

}  // namespace brimvale::nft
