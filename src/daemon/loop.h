// The main loop: a tick per wall-clock second, the exit and reload requests,
// and the repair of the protection when another process changes the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/loop_environment.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

/// How long to sleep to reach the next whole second: 1 to 1000 ms, never 0.
std::uint32_t millis_to_next_second(unsigned __int128 epoch_millis);

/// The wait of a repair after its n-th failure in a row (from 1): 1, 2, 4,
/// 8, 16 seconds, then 30.
std::uint32_t repair_backoff_secs(unsigned failures);

/// "Protecting 3 ports" (one port: "Protecting 1 port").
std::string protecting_status(std::size_t ports);

/// Runs ticks until an exit request ends the loop. Between ticks it serves
/// reload requests and restores the protection after changes by other
/// processes, waiting in one place for all of them (a reload under way
/// holds the ticks back). Returns the status the process must exit with.
[[nodiscard]] int run_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
                           const LoopEnvironment& env);

}  // namespace brimvale
