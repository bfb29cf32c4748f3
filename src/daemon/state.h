// What the daemon core keeps between ticks: the running configuration, the
// knock keys of every port and the last publication window of every port.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "protocol/knock_key.h"

namespace brimvale {

/// Port to its knock keys, one per PSK in configuration order.
using KeyTable = std::map<std::uint16_t, std::vector<KnockKey>>;

/// Port to the publication window recorded at its last tick.
using PublicationTable = std::map<std::uint16_t, std::uint64_t>;

/// The objects start-up hands to the main loop.
struct DaemonState {
  std::string config_path;
  /// Where used values are kept across a restart; empty: nowhere.
  std::string state_file;
  Config config;
  KeyTable keys;
  PublicationTable published;
};

}  // namespace brimvale
