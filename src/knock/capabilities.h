// The client's capability handling: it needs CAP_NET_ADMIN only to prepare
// its sockets and gives up every capability before it talks to the network.
#pragma once

#include <expected>

#include "knock/knock_error.h"

namespace brimvale::knock {

/// The exact text for a client started without CAP_NET_ADMIN.
inline constexpr const char* kNeedsNetAdmin =
    "needs CAP_NET_ADMIN: run as root or install with setcap cap_net_admin+ep";

/// True when CAP_NET_ADMIN is in the calling thread's effective set.
[[nodiscard]] bool has_net_admin();

/// Empties the effective, permitted and inheritable sets of the calling
/// thread (which empties the ambient set too). Lowering is always allowed, so
/// this fails only on a broken capability interface.
[[nodiscard]] std::expected<void, KnockError> drop_all_capabilities();

}  // namespace brimvale::knock
