// One tick of the main loop: publishing the knock values of every port that
// entered a new period.
#pragma once

#include <cstdint>
#include <map>

#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

/// One tick at time now: publishes the current knock values of every port
/// whose publication window changed since its last tick and records the
/// window of every port. All values of a tick go in one nft command; when
/// that fails, each value is added on its own and every failed one is
/// written to stderr. A tick that publishes nothing runs no nft command and
/// allocates nothing. A port whose values cannot be computed (KnockKey's
/// Crypto error) is logged at Error, publishes nothing and keeps its old
/// window, so the next tick tries again. Returns false when the one command
/// failed (the table was changed under us, most likely).
bool run_tick(nft::Firewall& firewall, std::map<std::uint16_t, PortState>& ports,
              std::uint64_t now);

}  // namespace brimvale
