// What the daemon core keeps between ticks: the running configuration, as
// parsed and as resolved, and one record per protected port with what the
// daemon learnt of it while it ran.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/load.h"
#include "config/resolved.h"
#include "protocol/knock_key.h"
#include "status/report.h"

namespace brimvale {

/// The last knock the kernel reported accepted on a port: status shows it
/// as the daemon keeps it.
using KnockSeen = LastKnock;

/// Used values of one port the daemon saw the kernel accept (the knock
/// records) or restored at start-up: value -> when the kernel lets it go
/// (seconds since the epoch). A repair puts back those a set lost.
using UsedCopies = std::map<std::uint32_t, std::uint64_t>;

/// One protected port while the daemon runs.
struct PortState {
  /// The port as the running configuration resolved it: replaced whole by
  /// a reload, never changed.
  std::shared_ptr<const ResolvedPort> config;
  /// Its knock keys, one per PSK in configuration order.
  std::vector<KnockKey> keys;
  /// The publication window recorded at its last tick.
  std::uint64_t published = 0;
  /// When its rules, and so the kernel's counters, were last made (seconds
  /// since the epoch), for status; nullopt until noted.
  std::optional<std::uint64_t> counting_since;
  /// Its last accepted knock, for status.
  std::optional<KnockSeen> last_knock;
  /// The daemon's own copy of its used values.
  UsedCopies used;
};

/// The objects start-up hands to the main loop.
struct DaemonState {
  std::string config_path;
  /// Where used values are kept across a restart; empty: nowhere.
  std::string state_file;
  /// The running configuration as parsed: a reload compares the file with
  /// it.
  Config config;
  /// The same, resolved: what the ruleset is made from.
  ResolvedConfig resolved{};
  /// The ports the ruleset protects now, by port: those of `resolved`, once
  /// applied.
  std::map<std::uint16_t, PortState> ports{};
  /// When the running configuration was loaded (seconds since the epoch).
  std::uint64_t loaded_at{};
  /// Why the knock records cannot be read now ("nflog group 2701: ..."),
  /// while the daemon keeps trying; nullopt while they can.
  std::optional<std::string> records_unavailable{};
  /// The file as it was when the running configuration was loaded from it
  /// (or found unchanged by a reload): a status finds no reload pending
  /// while the file stands so, without parsing it.
  std::optional<FileIdentity> loaded_file{};
};

}  // namespace brimvale
