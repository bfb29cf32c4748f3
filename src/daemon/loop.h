// The main loop: a tick per wall-clock second, then the exit and reload
// requests.
#pragma once

#include <cstdint>
#include <functional>

#include "daemon/signals.h"
#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

/// The clock readings and the sleep of the main loop; tests put fakes in.
struct LoopClock {
  std::function<std::uint64_t()> epoch_secs;
  std::function<unsigned __int128()> epoch_millis;
  std::function<void(std::uint32_t millis)> sleep_ms;

  /// The real-time clock and sleep_resuming.
  static LoopClock system();
};

/// How long to sleep to reach the next whole second: 1 to 1000 ms, never 0.
std::uint32_t millis_to_next_second(unsigned __int128 epoch_millis);

/// Sleeps for millis, resuming after interrupting signals until the whole
/// time has passed.
void sleep_resuming(std::uint32_t millis);

/// Runs ticks until an exit request, or a failed apply on reload, ends the
/// loop. Returns the status the process must exit with.
[[nodiscard]] int run_loop(nft::Firewall& firewall, DaemonState& state, SignalFlags& flags,
                           const LoopClock& clock);

}  // namespace brimvale
