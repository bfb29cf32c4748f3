// The daemon core's shared state and operations: apply/clean-up, the main
// loop and the process entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "mac/knock_key.h"
#include "main/error.h"
#include "main/signals.h"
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

/// Ends the protection as config's leave flag asks: with it, every port is
/// left closed; without it, the table is deleted. Logs each failure at
/// Error and returns false when any occurred (in leave mode only after
/// every port was handled).
[[nodiscard]] bool try_cleanup(nft::Firewall& firewall, const Config& config);

/// try_cleanup, ending the process with status 1 when it fails.
void cleanup(nft::Firewall& firewall, const Config& config);

/// The objects start-up hands to the main loop.
struct DaemonState {
  std::string config_path;
  Config config;
  KeyTable keys;
  PublicationTable published;
};

/// The clock readings and the sleep of the main loop; tests put fakes in.
struct LoopClock {
  std::function<std::uint64_t()> epoch_secs;
  std::function<unsigned __int128()> epoch_millis;
  std::function<void(std::uint32_t millis)> sleep_ms;

  /// The real-time clock and sleep_resuming.
  static LoopClock system();
};

/// One tick at time now: publishes the current knock values of every port
/// whose publication window changed since its last tick and records the
/// window of every port. All values of a tick go in one nft command; when
/// that fails, each value is added on its own and every failed one is
/// written to stderr. A tick that publishes nothing runs no nft command and
/// allocates nothing.
void run_tick(nft::Firewall& firewall, const Config& config, const KeyTable& keys,
              PublicationTable& published, std::uint64_t now);

/// How long to sleep to reach the next whole second: 1 to 1000 ms, never 0.
std::uint32_t millis_to_next_second(unsigned __int128 epoch_millis);

/// Sleeps for millis, resuming after interrupting signals until the whole
/// time has passed.
void sleep_resuming(std::uint32_t millis);

/// Runs ticks until an exit request, or a failed apply on reload, ends the
/// loop. Returns the status the process must exit with.
[[nodiscard]] int run_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
                           const LoopClock& clock);

/// run_loop on the system clock, then exits the process with its status.
[[noreturn]] void run_main_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags);

/// Start-up from the configuration load on: load, first apply, the main
/// loop. Returns the status the process must exit with.
[[nodiscard]] int run_daemon(const std::string& config_path, nft::Firewall& firewall,
                             SignalFlags& flags, const LoopClock& clock);

/// --check: loads and validates the file at config_path as start-up does;
/// prints "Configuration OK: {n} ports" (status 0) or the load error on
/// standard error (status 1).
int check_config(const std::string& config_path);

/// The process entry: start-up in its fixed order, then the main loop.
/// Returns the process's exit status.
int daemon_main(int argc, char** argv);

}  // namespace brimvale
