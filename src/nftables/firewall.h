// Firewall control: the operations on the daemon's table `inet brimvale`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "main/error.h"

namespace brimvale::nft {

/// One libnftables context, or a fake of it in tests. Lives for one operation.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs one command text (possibly several lines) and returns its output.
  [[nodiscard]] virtual std::expected<std::string, Error> run_command(std::string_view cmd) = 0;
  virtual void enable_handle_output() = 0;
  virtual void enable_numeric_time_output() = 0;
};

/// Creates one runner per operation; the real one wraps libnftables.
class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<CommandRunner>, Error> create() = 0;
};

/// The factory of real libnftables contexts.
RunnerFactory& libnftables_factory();

/// One knock value to publish.
struct Allowance {
  std::uint32_t seq = 0;
  std::uint16_t port = 0;
  std::uint64_t timeout = 0;
};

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
