// Capability reduction: keep CAP_NET_ADMIN only.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace brimvale {

/// Reduces the effective, inheritable and permitted sets of the calling
/// thread to exactly CAP_NET_ADMIN, in that order. A process that holds no
/// capability is left unchanged. Fails with an Error::caps_error
/// ("caps error: capget failure: ..." or "caps error: capset failure: ...").
[[nodiscard]] std::expected<void, Error> reduce_to_net_admin();

/// True when CAP_NET_ADMIN is in the calling thread's effective set.
[[nodiscard]] bool has_net_admin();

/// Empties the effective, inheritable and permitted sets of the calling
/// thread (the kernel then empties the ambient set too). Lowering is always
/// allowed, so this fails only on a broken capability interface, with an
/// Error::caps_error.
[[nodiscard]] std::expected<void, Error> drop_all_capabilities();

}  // namespace brimvale
