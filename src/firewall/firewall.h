// Firewall control as the daemon core sees it: protect ports, publish
// values, end the protection. The real firewall reads the daemon's table
// once per change, plans the change (planner.h) and commits it as one
// transaction; tests of the daemon core put a fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "firewall/runner.h"
#include "firewall/ruleset.h"
#include "firewall/status.h"
#include "firewall/table_check.h"

namespace brimvale::nft {

/// A report made in shares (Firewall::begin_report): each call makes the
/// next share, and gives the report once it is whole; nullopt while work
/// is left. Not called again once it gave the report or an error.
using ReportSteps = std::move_only_function<std::optional<std::expected<TableReport, Error>>()>;

class Firewall {
 public:
  virtual ~Firewall() = default;

  /// Brings the table in line with want in one transaction: on failure
  /// nothing changed.
  [[nodiscard]] virtual std::expected<void, Error> apply(const Protection& want) = 0;

  /// apply, but only when the table differs from want in more than the
  /// valid values' remaining times. Returns whether anything was committed.
  [[nodiscard]] virtual std::expected<bool, Error> repair(const Protection& want) = 0;

  /// Adds the values of one tick in one command.
  [[nodiscard]] virtual std::expected<void, Error> publish(std::span<const Allowance> values) = 0;

  /// Removes the whole table.
  [[nodiscard]] virtual std::expected<void, Error> delete_table() = 0;

  /// The used values that the ports' invalidated sets hold now.
  [[nodiscard]] virtual std::expected<std::vector<HeldValue>, Error> held_values(
      const std::vector<std::uint16_t>& ports) = 0;

  /// The state and the rule counters of each port of want, in want's
  /// order, from one listing of the table's structure (the set counts are
  /// not read and stay 0).
  [[nodiscard]] virtual std::expected<std::vector<PortStatus>, Error> counters(
      const Protection& want) = 0;
  /// What the kernel holds for want's ports (their state and counters), and
  /// what scope asks for besides. Reads the table's structure once, and
  /// the elements of the sets it needs one set at a time; changes nothing.
  [[nodiscard]] virtual std::expected<TableReport, Error> report(const Protection& want,
                                                                 ReportScope scope) = 0;
  /// report of wanted->want, made in bounded shares between which the
  /// caller does other work (the daemon's loop ticks, repairs and answers
  /// others between them). The table it reports comes from one state of
  /// the ruleset, even when the caller commits between two shares. This
  /// default makes the whole report in the first share.
  [[nodiscard]] virtual ReportSteps begin_report(std::shared_ptr<const WantedTable> wanted,
                                                 ReportScope scope);

  /// Lifts the bans of source (an IPv4 address, or an IPv6 /64) on port,
  /// or on every port, in one transaction; its attempts are counted afresh
  /// by the guess limit as well. Returns how many bans were lifted.
  [[nodiscard]] virtual std::expected<std::size_t, Error> unban(
      const AddressPrefix& source, std::optional<std::uint16_t> port) = 0;
};

/// The firewall on libnftables (or a recording runner in tests).
class NftFirewall final : public Firewall {
 public:
  explicit NftFirewall(CommandRunner& runner) : runner_(runner) {}

  std::expected<void, Error> apply(const Protection& want) override;
  std::expected<bool, Error> repair(const Protection& want) override;
  std::expected<void, Error> publish(std::span<const Allowance> values) override;
  std::expected<void, Error> delete_table() override;
  std::expected<std::vector<HeldValue>, Error> held_values(
      const std::vector<std::uint16_t>& ports) override;
  std::expected<std::vector<PortStatus>, Error> counters(const Protection& want) override;
  std::expected<TableReport, Error> report(const Protection& want, ReportScope scope) override;
  /// In shares where the runner reads the table in steps (and the values
  /// are not asked for): the read's steps, then the comparison.
  ReportSteps begin_report(std::shared_ptr<const WantedTable> wanted, ReportScope scope) override;
  std::expected<std::size_t, Error> unban(const AddressPrefix& source,
                                          std::optional<std::uint16_t> port) override;

 private:
  std::expected<bool, Error> commit(const Protection& want, bool only_changes);

  CommandRunner& runner_;
};

}  // namespace brimvale::nft
