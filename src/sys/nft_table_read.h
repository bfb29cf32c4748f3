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

#include <cstddef>
#include <expected>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// read_live_table in shares, for a caller that must not stand still for
/// the whole read (a loop that keeps ticking): each step reads the rules of
/// at most kChainsPerStep chains, or makes one other dump. The table comes
/// whole from one state of the ruleset: when the ruleset's generation at
/// the end is not the one at the start (a commit came between two steps,
/// the caller's own or another process's), the read starts over. Its last
/// attempt is made in one step, so that at least no commit of the caller's
/// can come into it.
class TableReading {
 public:
  /// The rules of this many chains are read in one step (some 40 to 100 us
  /// each, the guess limit's chains the most): a step stays far below the
  /// loop's 50 ms even on a loaded machine.
  static constexpr std::size_t kChainsPerStep = 128;
  /// A read that commits keep interrupting is started this often at most.
  static constexpr int kAttempts = 4;

  /// A read of table_name with the elements of the sets named in elements.
  /// Fails when no netlink socket can be had.
  [[nodiscard]] static std::expected<TableReading, Error> begin(std::string_view table_name,
                                                               std::vector<std::string> elements);
  TableReading(TableReading&&) noexcept;
  TableReading& operator=(TableReading&&) noexcept;
  ~TableReading();

  /// Makes the next share of the read: the table once the read is whole
  /// (as read_live_table gives it), nullopt while some is left. Not called
  /// again once it gave the table or an error.
  [[nodiscard]] std::optional<std::expected<std::optional<LiveTable>, Error>> step();

  /// How many times the read started over because the ruleset changed.
  [[nodiscard]] int restarts() const;

 private:
  struct Reading;
  explicit TableReading(std::unique_ptr<Reading> reading);
  std::unique_ptr<Reading> reading_;
};

}  // namespace brimvale::nft
