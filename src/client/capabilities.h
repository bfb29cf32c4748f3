// The client's capability rule: it needs CAP_NET_ADMIN only to prepare its
// sockets and gives up every capability (privileges/privileges.h) before it
// talks to the network.
#pragma once

namespace brimvale::knock {

/// The exact text for a client started without CAP_NET_ADMIN.
inline constexpr const char* kNeedsNetAdmin =
    "needs CAP_NET_ADMIN: run as root or install with setcap cap_net_admin+ep";

}  // namespace brimvale::knock
