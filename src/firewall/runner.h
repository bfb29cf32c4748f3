// The seam between the firewall and libnftables: a runner of nft command
// texts. The daemon holds one for its whole life; tests put a recording fake
// in its place.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/live_table.h"
#include "base/sequence_element.h"

namespace brimvale::nft {

/// Whether a listing holds the sets' elements. Without them a listing costs
/// the structure alone, however many elements a flood has put into a set.
enum class Elements { Listed, LeftOut };

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs one command text (possibly many lines, which the kernel commits as
  /// one transaction) and returns its output. A string, so that the library
  /// reads the caller's text as it is: a copy of a start-up text at
  /// thousands of ports is megabytes at the peak of the daemon's memory.
  [[nodiscard]] virtual std::expected<std::string, Error> run_command(const std::string& cmd) = 0;
  /// Runs a listing command and returns its output as libnftables' JSON.
  [[nodiscard]] virtual std::expected<std::string, Error> run_json_listing(
      std::string_view cmd, Elements elements = Elements::Listed) = 0;
  /// The elements of the named sets of the daemon's table, sets of TCP
  /// sequence numbers (the valid and invalidated sets): per name, in order,
  /// its elements, or none when the table holds no such set. This default
  /// lists each set (list_set_command), which costs libnftables a fetch of
  /// every set of the table each time; the daemon reads them straight from
  /// the kernel instead.
  [[nodiscard]] virtual std::expected<std::vector<SequenceSet>, Error> sequence_sets(
      std::span<const std::string> names);
  /// The daemon's table straight from the kernel, for reading only: its
  /// chains, rules with their counters and sets, and the elements of the
  /// named sets, at the cost of what it holds and with no copy kept. None
  /// when the runner has no such way; the firewall then lists the table
  /// through the library, as it does before a change.
  using TableRead = std::expected<std::optional<LiveTable>, Error>;
  [[nodiscard]] virtual std::optional<TableRead> read_table(std::span<const std::string> elements);
  /// read_table in steps: each call of the function makes the next
  /// bounded share of the read and gives the table once the read is whole
  /// (nullopt while some is left), from one state of the ruleset. None when
  /// the runner has no such way.
  using TableSteps = std::move_only_function<std::optional<TableRead>()>;
  [[nodiscard]] virtual std::optional<TableSteps> read_table_in_steps(
      std::span<const std::string> elements);
  /// Lets go of what the runner keeps between commands (libnftables' copy
  /// of the ruleset, which grows with it); the next command starts afresh.
  virtual void renew() {}
};

}  // namespace brimvale::nft
