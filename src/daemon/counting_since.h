// Since when the kernel's counters of each port count: the daemon notes it
// whenever a change may have made a port's rules anew, for status.
#pragma once

#include <cstdint>

#include "daemon/state.h"

namespace brimvale {

/// Notes now as the start of the counters of every port whose rules a
/// change has made anew: every port without before (start-up, a repair),
/// else those added or whose effective settings differ from before's.
void note_counters_restart(DaemonState& state, const ResolvedConfig* before, std::uint64_t now);

}  // namespace brimvale
