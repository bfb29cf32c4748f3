// Firewall control: the operations on the daemon's table `inet brimvale`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "firewall/commands.h"
#include "firewall/runner.h"

namespace brimvale::nft {

/// The operations that the daemon core calls. Each creates its own runner
/// from the factory, runs its commands in order, stops at the first failure
/// and frees the runner.
class Firewall {
 public:
  explicit Firewall(RunnerFactory& factory) : factory_(factory) {}

  [[nodiscard]] std::expected<void, Error> setup_port(std::uint16_t port, std::uint64_t timeout,
                                                      bool reject, std::uint64_t set_size);
  [[nodiscard]] std::expected<void, Error> remove_port(std::uint16_t port, bool leave_policy,
                                                       bool reject);
  [[nodiscard]] std::expected<void, Error> delete_table();
  [[nodiscard]] std::expected<void, Error> allow_sequence(std::uint32_t seq, std::uint16_t port,
                                                          std::uint64_t timeout);
  /// Publishes every allowance with a non-zero timeout in one command on one
  /// runner; creates no runner when there is nothing to publish.
  [[nodiscard]] std::expected<void, Error> allow_sequences(std::span<const Allowance> allowances);

 private:
  RunnerFactory& factory_;
};

}  // namespace brimvale::nft
