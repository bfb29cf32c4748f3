// What the kernel holds for one configured port, read from the live table:
// whether it is protected as configured, and the counts `status` reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/live_table.h"
#include "firewall/ruleset.h"
#include "firewall/table_check.h"

namespace brimvale::nft {

enum class PortState {
  Protected,  ///< chain, rules, sets and jump rule as the configuration asks
  Closed,     ///< the chain refuses everything (left closed at an exit)
  Missing,    ///< no chain for the port (or no table at all)
  Drifted,    ///< something of the port differs from the configuration
};

/// "protected", "closed", "missing", "drifted".
std::string_view state_word(PortState state);

struct PortStatus {
  PortState state = PortState::Missing;
  std::uint64_t valid_values = 0;       ///< values that open the port now
  std::uint64_t used_values = 0;        ///< used values the kernel still holds
  /// Sources banned from the port now; none when the ban sets were not read.
  std::optional<std::uint64_t> banned_sources{};
  std::uint64_t knocks_accepted = 0;    ///< counters since the rules were made
  std::uint64_t replays_refused = 0;
  std::uint64_t unknocked_refused = 0;
  std::uint64_t banned_attempts = 0;
  std::uint64_t limited_attempts = 0;   ///< refused over the guess limit
};

/// A source banned from a port, as the ban set holds it.
struct BannedSource {
  std::uint16_t port = 0;
  std::string source;  ///< an IPv4 address, or the first address of an IPv6 /64
  std::optional<std::uint64_t> expires;  ///< seconds left
  friend bool operator==(const BannedSource&, const BannedSource&) = default;
};

/// What the kernel holds for the configured ports, for `status`.
struct TableReport {
  std::vector<PortStatus> ports;  ///< in the order of the ports asked about
  /// None when the ban sets were not read.
  std::optional<std::vector<BannedSource>> banned{};
  bool table_exists = false;
};

/// Which elements a report reads besides the table's structure, its rule
/// counters, the map and the exempt sets. Never the guess sets: a flood
/// fills them, and reading them costs the daemon time and memory in
/// proportion.
struct ReportScope {
  /// The ports' valid and used sets (small: the values the daemon
  /// publishes), counted. The daemon counts from its own records instead.
  bool values = true;
  /// The ban sets, listed and counted: only when asked for, as a flood can
  /// fill them up to their size.
  bool bans = false;
};

/// A key of the guess limit's sets ("22 . 192.0.2.7") as port and source;
/// nullopt for anything else.
std::optional<std::pair<std::uint16_t, std::string>> split_source_key(std::string_view key);

/// The sources that the ban sets of the table hold, by port and address.
[[nodiscard]] std::vector<BannedSource> banned_sources(const LiveTable& live);

/// The rule counters status reports for one port.
struct PortCounters {
  std::uint64_t knocks_accepted = 0;
  std::uint64_t replays_refused = 0;
  std::uint64_t unknocked_refused = 0;
  std::uint64_t banned_attempts = 0;
  std::uint64_t limited_attempts = 0;
};

/// The counts that the table's port-keyed count sets hold, by counter name
/// and port (sets listed without their elements count nothing).
using PortKeyedCounts = std::map<std::string_view, std::map<std::uint16_t, std::uint64_t>>;
[[nodiscard]] PortKeyedCounts port_keyed_counts(const LiveTable& live);
/// The valid and the used values each port has in the table, by set name
/// (kValidSet, kInvalidatedSet) and port.
[[nodiscard]] PortKeyedCounts value_counts(const LiveTable& live);

/// The counters of port as live holds them: the packets of each rule of the
/// port's chain that stands as a row of wanted declares it, added to the
/// counter that row names, and the port's elements of the count sets
/// (keyed, from port_keyed_counts). The one place where what the kernel
/// counted becomes a port's counters.
[[nodiscard]] PortCounters port_counters(const LiveTable& live, const WantedTable& wanted,
                                         const PortKeyedCounts& keyed, std::uint16_t port);

/// The status of each port of want, in want's order, in the table as listed
/// with its elements (nullopt: no table). The valid values want holds are
/// not looked at; the banned sources are counted only where the ban sets
/// were listed with their elements. A table that holds anything the daemon
/// did not put there leaves no port protected.
[[nodiscard]] std::vector<PortStatus> table_status(const std::optional<LiveTable>& live,
                                                   const Protection& want);
/// The same against a wanted table made before (of want).
[[nodiscard]] std::vector<PortStatus> table_status(const std::optional<LiveTable>& live,
                                                   const WantedTable& wanted);

/// table_status in shares, for a caller that must not stand still for all
/// of it at thousands of ports: the search for another program's objects,
/// then the comparison of each port's objects with its states and counters,
/// kPortsPerShare ports at a time. live and wanted outlive it.
class StatusComparison {
 public:
  static constexpr std::size_t kPortsPerShare = 500;

  StatusComparison(const LiveTable& live, const WantedTable& wanted);
  /// The next share: table_status(live, wanted) once whole, nullopt while
  /// work is left. Not called again once it gave the statuses.
  [[nodiscard]] std::optional<std::vector<PortStatus>> step();

 private:
  enum class Phase { Foreign, Ports };
  const LiveTable& live_;
  const WantedTable& wanted_;
  Phase phase_ = Phase::Foreign;
  bool foreign_ = false;
  /// The bans by port, when the ban sets were listed.
  std::optional<std::map<std::uint16_t, std::uint64_t>> bans_;
  PortKeyedCounts keyed_;
  PortKeyedCounts values_;
  std::vector<PortStatus> out_;
  std::size_t next_ = 0;
};

}  // namespace brimvale::nft
