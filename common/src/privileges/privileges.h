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

}  // namespace brimvale
