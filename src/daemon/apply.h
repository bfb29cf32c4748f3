// Bringing the ruleset in line with a configuration, and ending the
// protection.
#pragma once

#include <expected>

#include "base/error.h"
#include "config/config.h"
#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

/// Brings the ruleset and the key table in line with next, retiring the
/// ports of previous (if any) that next lacks. Stops at the first error.
[[nodiscard]] std::expected<void, Error> apply_config(nft::Firewall& firewall, KeyTable& keys,
                                                      const Config& next,
                                                      const Config* previous);

/// Ends the protection as config's leave flag asks: with it, every port is
/// left closed; without it, the table is deleted. Logs each failure at
/// Error and returns false when any occurred (in leave mode only after
/// every port was handled); the caller then exits with status 1.
[[nodiscard]] bool try_cleanup(nft::Firewall& firewall, const Config& config);

}  // namespace brimvale
