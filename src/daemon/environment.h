// The main loop's real outside world: the real-time clock, a wait that wakes
// for signals and ruleset events, and the service manager.
#pragma once

#include <signal.h>

#include <expected>

#include "base/error.h"
#include "daemon/loop.h"

namespace brimvale {

/// Blocks the daemon's signals (exit and reload) outside the wait, so that
/// one arriving during a tick is taken by the next wait at once instead of
/// being noticed only after it. Returns the mask to wait with.
[[nodiscard]] std::expected<sigset_t, Error> block_daemon_signals();

/// The loop environment on the system clock; the wait lets the daemon's
/// signals in (wait_mask) and wakes for them.
LoopEnvironment system_environment(const sigset_t& wait_mask);

}  // namespace brimvale
