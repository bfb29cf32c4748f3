// `brimvale-nftables status`: what the kernel holds for each configured port.
#pragma once

#include <ostream>
#include <string>

#include "firewall/runner.h"

namespace brimvale {

/// Reads the configuration and the daemon's table (one JSON listing; it
/// changes nothing and takes no lock) and writes a line per configured port,
/// or with json one JSON document:
///   {"ports": [{"port": 22, "state": "protected", "period": 30, "tolerance": 10,
///               "psks": 1, "values_valid": 2, "values_used": 1, "sources_banned": 0,
///               "knocks_accepted": 1, "replays_refused": 1, "unknocked_refused": 2,
///               "banned_attempts": 0}], "all_protected": true}
/// state is one of "protected", "closed", "missing", "drifted". Returns 0
/// when every configured port is protected, 3 when one is not, 1 on error
/// (the reason on err).
int run_status(const std::string& config_path, bool json, nft::CommandRunner& runner,
               std::ostream& out, std::ostream& err);

}  // namespace brimvale
