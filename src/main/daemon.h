// The daemon core's shared state and operations: apply/clean-up, the main
// loop and the process entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "mac/knock_key.h"
#include "main/error.h"
#include "nftables/firewall.h"

namespace brimvale {

/// Port to its knock keys, one per PSK in configuration order.
using KeyTable = std::map<std::uint16_t, std::vector<KnockKey>>;

/// Port to the publication window recorded at its last tick.
using PublicationTable = std::map<std::uint16_t, std::uint64_t>;

/// Brings the ruleset and the key table in line with next, retiring the
/// ports of previous (if any) that next lacks. Stops at the first error.
[[nodiscard]] std::expected<void, Error> apply_config(nft::Firewall& firewall, KeyTable& keys,
                                                      const Config& next,
                                                      const Config* previous);

/// Ends the protection as config's leave flag asks. Returns on success; on
/// any failure logs it and ends the process with status 1.
void cleanup(nft::Firewall& firewall, const Config& config);

/// The flags raised by the signal handlers.
struct SignalFlags {
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> reload_requested{false};
};

/// The objects start-up hands to the main loop.
struct DaemonState {
  std::string config_path;
  Config config;
  KeyTable keys;
  PublicationTable published;
};

/// Runs ticks until an exit request; never returns (exits the process).
[[noreturn]] void run_main_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags);

/// The process entry: start-up in its fixed order, then the main loop.
int daemon_main(int argc, char** argv);

}  // namespace brimvale
