// Capability reduction: keep CAP_NET_ADMIN only.
#pragma once

#include <expected>
#include <string>

namespace brimvale {

/// The capability interface's error; message is "caps error: capget failure: ..."
/// or "caps error: capset failure: ...".
struct CapsError {
  std::string message;
};

/// Reduces the effective, inheritable and permitted sets of the calling
/// thread to exactly CAP_NET_ADMIN, in that order. A process that holds no
/// capability is left unchanged.
[[nodiscard]] std::expected<void, CapsError> drop_capabilities();

/// True when CAP_NET_ADMIN is in the calling thread's effective set.
[[nodiscard]] bool has_net_admin();

/// Empties the effective, inheritable and permitted sets of the calling
/// thread (the kernel then empties the ambient set too). Lowering is always
/// allowed, so this fails only on a broken capability interface.
[[nodiscard]] std::expected<void, CapsError> drop_all_capabilities();

}  // namespace brimvale
