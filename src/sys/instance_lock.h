// One daemon per network namespace.
//
// The lock is an abstract unix socket name: such names belong to the
// network namespace they were bound in, and the kernel releases one when
// the last descriptor of its socket closes, however the process ended. No
// file is left behind, and nothing survives a crash.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimvale {

/// Holds the name while it lives. Move-only.
class InstanceLock {
 public:
  /// Binds the abstract unix socket name "\0{name}" in the calling thread's
  /// network namespace. The descriptor is close-on-exec, so a child started
  /// later does not keep the lock alive after the holder ends. Fails with
  /// AlreadyRunning when another socket of this network namespace holds the
  /// name, and with an InstanceLock error (its Os error as the source) when
  /// the socket could not be made or bound for another reason.
  [[nodiscard]] static std::expected<InstanceLock, Error> acquire(
      std::string_view name = "brimvale-nftables");

  explicit InstanceLock(UniqueFd socket) : socket_(std::move(socket)) {}

 private:
  UniqueFd socket_;
};

}  // namespace brimvale
