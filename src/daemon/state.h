// What the daemon core keeps between ticks: the running configuration, the
// knock keys of every port and the last publication window of every port.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocol/knock_key.h"

namespace brimvale {

/// Port to its knock keys, one per PSK in configuration order.
using KeyTable = std::map<std::uint16_t, std::vector<KnockKey>>;

/// Port to the publication window recorded at its last tick.
using PublicationTable = std::map<std::uint16_t, std::uint64_t>;

/// The last knock the kernel reported accepted on a port.
struct KnockSeen {
  std::uint64_t epoch_secs = 0;
  std::string source;  ///< the address, as text
  std::string key;     ///< the key's name, or its position ("#2")
};

/// Used values the daemon saw the kernel accept (the knock records) or
/// restored at start-up: port -> value -> when the kernel lets it go
/// (seconds since the epoch). A repair puts back those a set lost.
using UsedCopies = std::map<std::uint16_t, std::map<std::uint32_t, std::uint64_t>>;

/// The objects start-up hands to the main loop.
struct DaemonState {
  std::string config_path;
  /// Where used values are kept across a restart; empty: nowhere.
  std::string state_file;
  Config config;
  KeyTable keys;
  PublicationTable published{};
  /// When the running configuration was loaded (seconds since the epoch).
  std::uint64_t loaded_at{};
  /// Port to its last accepted knock, for status.
  std::map<std::uint16_t, KnockSeen> last_knock{};
  /// The daemon's own copy of the used values.
  UsedCopies used_copies{};
  /// Port to when its rules, and so the kernel's counters, were last made
  /// (seconds since the epoch), for status.
  std::map<std::uint16_t, std::uint64_t> counting_since{};
  /// Why the knock records cannot be read now ("nflog group 2701: ..."),
  /// while the daemon keeps trying; nullopt while they can.
  std::optional<std::string> records_unavailable{};
};

}  // namespace brimvale
