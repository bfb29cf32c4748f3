// `brimvale-nftables status` and `brimvale-nftables unban`: the clients of
// the running daemon's control socket.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "config/config.h"
#include "firewall/firewall.h"

namespace brimvale {

enum class StatusFormat { Text, Json, Prometheus };

/// The protection a configuration asks for, its values left empty: what the
/// kernel's table is compared with when no daemon answers. The daemon's
/// own, handed in, as it alone knows how a configuration becomes rules.
using ProtectionOf = nft::Protection (*)(const Config& config);

/// Asks the daemon of this network namespace for its status and writes it
/// in format (with banned, the text also lists the banned sources). With no
/// daemon answering it says so on err in one line, and reports what the
/// configuration file at config_path and the kernel's table give (the
/// table held against protection_of the file), naming the file. Returns 0
/// when a daemon answered and every configured port is protected (a file
/// on disk that is broken or newer than the running configuration shows as
/// "reload pending"), 3 when one is not or no daemon answers (whatever the
/// file holds, and even when it or the table cannot be read), 1 when the
/// daemon refused or could not be asked (the reason on err; a caller that
/// is not root is told so).
int run_status(const std::string& config_path, StatusFormat format, bool banned,
               ProtectionOf protection_of, std::ostream& out, std::ostream& err);

/// Asks the daemon to lift the bans of address (an IPv4 address, or the /64
/// of an IPv6 one) on port, or on every port. Returns 0 when it did (or
/// found none), 1 when no daemon answers, it refused or failed.
int run_unban(const std::string& address, std::optional<std::uint16_t> port, std::ostream& out,
              std::ostream& err);

}  // namespace brimvale
